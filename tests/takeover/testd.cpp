// A stand-in daemon for the start and takeover tests.
//
// The tests copy this program into a temporary runtime as "node" and start it
// as `<runtime>/node <runtime>/quarn/cli.mjs start`, so that the process table
// shows what it shows for a real daemon. It serves the home named by
// QUARN_HOME: it takes "daemon.lock", listens on "daemon.sock" and answers
// {"op":"ping"} lines the way a daemon does.
//
// Its behaviour comes from "testd.json" beside the program (so that every
// runtime has its own daemon), all members optional:
//   "build":          text reported as "build" (absent: not reported)
//   "node":           "self" (this program's path, the default), a text, or null (not reported)
//   "pid":            "self" (default), a number, or null (not reported)
//   "lock":           "self" (default), a number, or null (no lock written)
//   "port":           true (a real listening port on 127.0.0.1, the default), a number, or null
//   "port_after_ms":  report the port only this long after the start
//   "start_delay_ms": wait this long before taking the lock and listening
//   "ignore_term":    keep running after SIGTERM
//   "linger_ms":      after SIGTERM, stop answering at once but exit only this much later
//   "hang":           take the lock, never listen
//   "exit_at_once":   exit right after starting, without lock or socket
//
// For the tests to see what happened, it appends one line per event to
// "testd.log" in the home ("start PID", "term PID", "exit PID", and "busy PID"
// when another daemon already answers in the home) and its pid to
// "testd.pids" (so that a test can clean up whatever was started).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_home;

void append(const fs::path& file, const std::string& line) {
  // O_APPEND keeps lines of several daemons whole.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void event(const char* what) { append(g_home / "testd.log", std::string(what) + " " + std::to_string(getpid())); }

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

json read_config(const fs::path& dir) {
  std::ifstream in(dir / "testd.json");
  if (!in) return json::object();
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

// "self" → own value; number → that number; null → none. Absent → default_self.
std::optional<long long> self_or_number(const json& cfg, const char* key) {
  if (!cfg.contains(key) || cfg[key] == "self") return static_cast<long long>(getpid());
  if (cfg[key].is_number_integer()) return cfg[key].get<long long>();
  return std::nullopt;
}

sockaddr_un unix_addr(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

// Whether another daemon already listens on the home's socket.
bool home_taken(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_addr(path);
  bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

int listen_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_addr(path);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("testd: daemon.sock");
    std::exit(2);
  }
  return fd;
}

int listen_tcp(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("testd: port");
    std::exit(2);
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads one request line (at most 1 s, at most 64 KiB).
std::optional<std::string> read_line(int fd) {
  std::string buf;
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char chunk[4096];
  while (buf.find('\n') == std::string::npos && buf.size() < 65536) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  auto nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return buf.substr(0, nl);
}

void write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  const char* qh = std::getenv("QUARN_HOME");
  const char* uh = std::getenv("HOME");
  g_home = qh && *qh ? fs::path(qh) : fs::path(uh ? uh : "/") / ".quarn";
  std::error_code ec;
  fs::create_directories(g_home, ec);

  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  json cfg = read_config(exe.parent_path());

  append(g_home / "testd.pids", std::to_string(getpid()));
  event("start");
  if (cfg.value("exit_at_once", false)) {
    event("exit");
    return 0;
  }

  // SIGTERM arrives through a descriptor, so that an ignored one can still be
  // recorded.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  const bool ignore_term = cfg.value("ignore_term", false);

  auto started = Clock::now();
  sleep_ms(cfg.value("start_delay_ms", 0L));

  // Like a real daemon, it leaves a home that another daemon serves.
  const fs::path sock = g_home / "daemon.sock";
  if (home_taken(sock)) {
    event("busy");
    return 1;
  }

  const fs::path lock = g_home / "daemon.lock";
  std::optional<long long> lock_pid = self_or_number(cfg, "lock");
  if (lock_pid) {
    std::ofstream(lock, std::ios::trunc) << "{\"pid\":" << *lock_pid << "}\n";
  }

  const bool hang = cfg.value("hang", false);
  int unix_fd = hang ? -1 : listen_unix(sock);
  int port = -1;
  int tcp_fd = -1;
  if (!cfg.contains("port") || cfg["port"] == true) {
    tcp_fd = listen_tcp(&port);
  } else if (cfg["port"].is_number_integer()) {
    port = cfg["port"].get<int>();
  }
  const long port_after = cfg.value("port_after_ms", 0L);

  json reply = {{"ok", true}};
  if (cfg.contains("build") && cfg["build"].is_string()) reply["build"] = cfg["build"];
  if (!cfg.contains("node") || cfg["node"] == "self") {
    reply["node"] = exe.string();
  } else if (cfg["node"].is_string()) {
    reply["node"] = cfg["node"];
  }
  if (auto pid = self_or_number(cfg, "pid")) reply["pid"] = *pid;

  auto stop = [&](int code) {
    if (unix_fd >= 0) {
      ::close(unix_fd);
      ::unlink(sock.c_str());
    }
    sleep_ms(cfg.value("linger_ms", 0L));
    if (lock_pid && *lock_pid == getpid()) {
      std::ifstream in(lock);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find(std::to_string(getpid())) != std::string::npos) fs::remove(lock, ec);
    }
    event("exit");
    std::exit(code);
  };

  while (true) {
    pollfd fds[3] = {{sigfd, POLLIN, 0}, {unix_fd, POLLIN, 0}, {tcp_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      (void)!::read(sigfd, &si, sizeof si);
      event("term");
      if (!ignore_term) stop(0);
    }
    if (fds[2].revents & POLLIN) {
      // The web interface: a tiny page, enough for a browser to load.
      int c = ::accept4(tcp_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        (void)read_line(c);
        write_all(c,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 22\r\n"
                  "Connection: close\r\n\r\n<html>testd</html>\r\n\r\n");
        ::close(c);
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(unix_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (auto line = read_line(c)) {
        json req = json::parse(*line, nullptr, false);
        json out;
        if (req.is_object() && req.value("op", "") == "ping") {
          out = reply;
          auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
          if (port >= 0 && since >= port_after) out["port"] = port;
        } else {
          out = {{"ok", false}, {"error", "unknown request"}};
        }
        write_all(c, out.dump() + "\n");
      }
      ::close(c);
    }
  }
}
