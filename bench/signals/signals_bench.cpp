// The desktop signals of the real program, measured from the outside.
//
// This program plays the daemon (a Unix socket in a temporary home that
// answers pings and keeps one subscription, and a still page on 127.0.0.1)
// and the desktop (the session-bus peers of tests/e2e_support/desktop_bus.hpp), then
// starts quarn-desktop on that home.
//
//   signals_bench latency QUARN_DESKTOP [N]
//     N summaries (default 100), one at a time: from the line written on the
//     subscription to the launcher-entry signal, and to the item's new label
//     on the bus; median and worst of each.
//   signals_bench storm QUARN_DESKTOP [N]
//     N summaries and N notify events (default 10,000 each) as fast as the
//     socket takes them: the item's final label, the program's memory and
//     thread count before, at most during and after, and how long a request
//     served by its main thread (the item's menu layout) took during the
//     storm.
//   signals_bench idle QUARN_DESKTOP
//     Starts the program subscribed, with its window on the still page, the
//     badge and the item set, prints "ready PID" and waits for a line on
//     standard input (bench/signals/idle.sh traces it meanwhile).
//
// Run it under a display and a private session bus (bench/signals/run.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_support/desktop_bus.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn::testing::Desktop;

// The daemon's side: pings answered with our HTTP port, one subscription
// kept open for the caller to write on.
class Daemon {
 public:
  explicit Daemon(const fs::path& home) {
    fs::create_directories(home);
    http_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(http_, 16);
    socklen_t len = sizeof a;
    ::getsockname(http_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::string path = (home / "daemon.sock").string();
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
    ::bind(unix_, reinterpret_cast<sockaddr*>(&u), sizeof u);
    ::listen(unix_, 16);
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
  }
  int port() const { return port_; }
  // The subscription's descriptor once the program has subscribed.
  int subscriber() const { return subscriber_.load(); }
  bool write_line(const std::string& line) {
    std::string l = line + "\n";
    std::size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(subscriber(), l.data() + off, l.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{unix_, POLLIN, 0}, {http_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) unix_client(::accept4(unix_, nullptr, nullptr, SOCK_CLOEXEC));
      if (p[1].revents & POLLIN) http_client(::accept4(http_, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  void unix_client(int c) {
    if (c < 0) return;
    std::string req;
    char ch;
    while (::read(c, &ch, 1) == 1 && ch != '\n') req += ch;
    if (req.find("subscribe") != std::string::npos) {
      std::string ready = "{\"t\":\"ready\",\"port\":" + std::to_string(port_) + "}\n";
      (void)!::write(c, ready.data(), ready.size());
      int old = subscriber_.exchange(c);
      if (old >= 0) ::close(old);
      return;
    }
    std::string reply = "{\"ok\":true,\"build\":\"bench\",\"pid\":" + std::to_string(::getpid()) +
                        ",\"port\":" + std::to_string(port_) + "}\n";
    if (req.find("mint-code") != std::string::npos)
      reply = "{\"ok\":true,\"code\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"port\":" + std::to_string(port_) + "}\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
  void http_client(int c) {
    if (c < 0) return;
    std::thread([c] {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = "<!doctype html><title>still</title><p>still</p>";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }).detach();
  }
  int unix_ = -1, http_ = -1, port_ = 0;
  std::atomic<int> subscriber_{-1};
  std::thread thread_;
};

pid_t start(const std::string& exe, const fs::path& tmp, bool autostart) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.starts_with("HOME=") || s.starts_with("QUARN_HOME=") || s.starts_with("XDG_")) continue;
    env.push_back(s);
  }
  env.push_back("HOME=" + tmp.string());
  env.push_back("QUARN_HOME=" + (tmp / "h").string());
  env.push_back("XDG_RUNTIME_DIR=" + (tmp / "run").string());
  env.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());
  env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (tmp / "cache").string());
  std::vector<std::string> args = {exe};
  if (autostart) args.push_back("--autostart");
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}

long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

std::string summary(unsigned working, unsigned waiting) {
  std::string list;
  for (unsigned i = 0; i < waiting; ++i) {
    if (i) list += ",";
    list += "{\"sid\":\"s" + std::to_string(i) + "\",\"label\":\"session " + std::to_string(i) + "\"}";
  }
  return "{\"t\":\"summary\",\"summary\":{\"working\":" + std::to_string(working) + ",\"waiting\":[" + list + "]}}";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%-34s no samples\n", what);
    return;
  }
  std::printf("%-34s median %.2f ms, worst %.2f ms (%zu samples)\n", what, v[v.size() / 2], v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s latency|storm|idle QUARN_DESKTOP [N]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], exe = argv[2];
  fs::path tmp = fs::temp_directory_path() / ("quarn-signals-" + std::to_string(::getpid()));
  for (const char* d : {"run", "config", "data", "cache"}) fs::create_directories(tmp / d);
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  Desktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  Daemon daemon(tmp / "h");
  pid_t pid = start(exe, tmp, mode != "idle");
  auto finish = [&](int rc) {
    ::kill(pid, SIGTERM);
    int st;
    if (!wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(5))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return rc;
  };
  if (!wait_for([&] { return daemon.subscriber() >= 0 && desktop.item(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "the program did not subscribe or show its item\n");
    return finish(1);
  }

  if (mode == "latency") {
    int n = argc > 3 ? std::atoi(argv[3]) : 100;
    std::vector<double> badge, label;
    for (int i = 0; i < n; ++i) {
      unsigned waiting = 1 + static_cast<unsigned>(i % 9);  // differs from the one before
      std::string want = "\u25cf" + std::to_string(waiting);
      std::size_t launcher_before = desktop.launcher_times().size();
      std::size_t labels_before = desktop.labels().size();
      auto t0 = Clock::now();
      daemon.write_line(summary(0, waiting));
      bool ok = wait_for([&] { return desktop.launcher_times().size() > launcher_before; }, std::chrono::seconds(5)) &&
                wait_for([&] {
                  auto l = desktop.labels();
                  return l.size() > labels_before && l.back().first == want;
                }, std::chrono::seconds(5));
      if (!ok) {
        std::fprintf(stderr, "summary %d: no signal\n", i);
        continue;
      }
      badge.push_back(ms(desktop.launcher_times()[launcher_before] - t0));
      label.push_back(ms(desktop.labels().back().second - t0));
    }
    report("summary line -> launcher signal", badge);
    report("summary line -> item label", label);
    return finish(0);
  }

  if (mode == "storm") {
    int n = argc > 3 ? std::atoi(argv[3]) : 10000;
    // A settled start: one summary applied.
    daemon.write_line(summary(1, 1));
    wait_for([&] { return desktop.item_property("XAyatanaLabel") == "\u25b8" "1 \u25cf" "1"; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("storm of %d summaries and %d notify events, twice\n", n, n);
    std::printf("  memory (VmRSS) before: %ld KiB, threads %ld\n", status_field(pid, "VmRSS"),
                status_field(pid, "Threads"));
    bool all_ended = true;
    for (int round = 1; round <= 2; ++round) {
      long rss_peak = 0, threads_peak = 0;
      std::atomic<bool> storming{true};
      std::vector<double> menu_calls;
      std::thread watch([&] {
        while (storming) {
          rss_peak = std::max(rss_peak, status_field(pid, "VmRSS"));
          threads_peak = std::max(threads_peak, status_field(pid, "Threads"));
          auto t0 = Clock::now();
          desktop.menu();  // served by the program's main thread
          menu_calls.push_back(ms(Clock::now() - t0));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      std::size_t posted_before = desktop.posted().size();
      auto t0 = Clock::now();
      for (int i = 1; i <= n; ++i) {
        unsigned working = static_cast<unsigned>(i + round);
        daemon.write_line(summary(working, static_cast<unsigned>(i % 5)));
        daemon.write_line("{\"t\":\"notify\",\"sid\":\"s" + std::to_string(i % 5) + "\",\"title\":\"storm " +
                          std::to_string(i) + "\",\"body\":\"<b>body</b>\"}");
      }
      auto written = Clock::now();
      unsigned last_waiting = static_cast<unsigned>(n % 5);
      std::string want = "\u25b8" + std::to_string(n + round) + (last_waiting ? " \u25cf" + std::to_string(last_waiting) : "");
      bool ended = wait_for([&] { return desktop.item_property("XAyatanaLabel") == want; }, std::chrono::seconds(120));
      all_ended = all_ended && ended;
      auto applied = Clock::now();
      wait_for([&] { return desktop.posted().size() >= posted_before + static_cast<std::size_t>(n); },
               std::chrono::seconds(120));
      auto shown = Clock::now();
      storming = false;
      watch.join();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::printf("round %d: written in %.0f ms; item on the last summary %s after %.0f ms; %zu notifications shown after %.0f ms\n",
                  round, ms(written - t0), ended ? "yes" : "NO", ms(applied - t0), desktop.posted().size() - posted_before,
                  ms(shown - t0));
      std::printf("  memory: peak %ld KiB, 3 s after %ld KiB; threads: peak %ld, after %ld (16 notifications stay waiting: nobody clicks)\n",
                  rss_peak, status_field(pid, "VmRSS"), threads_peak, status_field(pid, "Threads"));
      report("  main-thread request during storm", menu_calls);
    }
    return finish(all_ended ? 0 : 1);
  }

  // idle: the window on the still page, a summary applied, then quiet.
  daemon.write_line(summary(1, 1));
  wait_for([&] { return desktop.item_property("XAyatanaLabel") == "\u25b8" "1 \u25cf" "1"; }, std::chrono::seconds(10));
  std::printf("ready %d\n", pid);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return finish(0);
}
