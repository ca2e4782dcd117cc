/*
 * Starts a reference daemon from its sources in a private temporary home, and talks to it over
 * loopback HTTP. start_from_sources builds a runtime tree of symlinks, finds node on PATH, and
 * hands both to start. start spawns the CLI with its output going to a log file, then polls until
 * a ping through the home answers or the child exits. stop ends the child with SIGTERM and then
 * SIGKILL, and the destructor calls it. The free http function sends one request with Connection:
 * close, reads until the peer closes, and parses the status, headers and chunked bodies.
 */
#include "contract/ref_daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sys/fd.hpp"

namespace quarn::testing {

using namespace std::chrono_literals;

RefDaemon::RefDaemon() : home_(dir_ / "h"), log_(dir_ / "daemon.log") {}

// The result is discarded, so destroying an object that was never started or has already stopped
// only yields an ignored error.
RefDaemon::~RefDaemon() { (void)stop(); }

// Walks PATH split on ':' and returns the first non-empty entry whose "node" is executable. For
// "/a::/b" it checks /a/node, skips the empty part, then checks /b/node. An unset PATH or no match
// gives an empty path.
fs::path node_in_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty()) {
      fs::path candidate = fs::path(part) / "node";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

Status RefDaemon::start_from_sources() {
  fs::path source = source_dir() / "daemon-ref";
  fs::path runtime = dir_ / "rt";
  std::error_code ec;
  fs::create_directories(runtime / "quarn", ec);
  if (ec) return std::unexpected("cannot make the runtime: " + ec.message());
  write_file(runtime / "BUILD", std::string("  ") + kRefBuild + "\n");
  // Sources that are absent are skipped rather than failing, so the tree holds only what exists; a
  // link that cannot be made stops the start.
  for (const char* name : {"cli.mjs", "holder.py", "lib", "web", "node_modules"}) {
    if (!fs::exists(source / name)) continue;
    fs::create_symlink(source / name, runtime / "quarn" / name, ec);
    if (ec) return std::unexpected(std::string("cannot link ") + name + ": " + ec.message());
  }
  fs::path node = node_in_path();
  if (node.empty()) return std::unexpected("no node in PATH");
  return start(runtime, node);
}

Status RefDaemon::start(const fs::path& runtime, const fs::path& node) {
  // A live pid means a child is already owned; starting again would leak it.
  if (child_.pid() > 0) return std::unexpected("already started");
  int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected(std::string("cannot open the log: ") + std::strerror(errno));
  sys::Fd log_fd(log);

  sys::Command cmd;
  cmd.program = node;
  cmd.args = {(runtime / "quarn" / "cli.mjs").string(), "start"};
  cmd.cwd = "/";
  cmd.env = {{"QUARN_HOME", home_.string()}, {"HOME", dir_.path().string()}, {"SHELL", "/bin/sh"}};
  cmd.in = sys::Stdio::null();
  cmd.out = sys::Stdio::to_fd(log_fd.get());
  cmd.err = sys::Stdio::to_fd(log_fd.get());
  // A new process group keeps the daemon out of the test's own group.
  cmd.group = sys::Group::NewGroup;
  Result<sys::Child> child;
  {
    // The daemon chooses its own port.
    ScopedEnv no_port("QUARN_PORT", std::nullopt);
    child = sys::spawn(std::move(cmd));
  }
  if (!child) return std::unexpected("cannot start the daemon: " + child.error());
  child_ = std::move(*child);

  std::optional<PingInfo> info;
  bool exited = false;
  poll_until(
      [&] {
        // Any try_wait error or finished status counts as an exit, which is checked before the
        // missing ping so the log shows why.
        auto st = child_.try_wait();
        if (!st || *st) {
          exited = true;
          return true;
        }
        info = ping_in(home_);
        return info.has_value();
      },
      30s, 50ms);
  if (exited) return std::unexpected("the daemon exited at start:\n" + output());
  if (!info) return std::unexpected("the daemon did not answer a ping in 30 s:\n" + output());
  info_ = *info;
  return {};
}

Result<sys::ExitStatus> RefDaemon::stop() {
  if (child_.pid() <= 0) return std::unexpected("not started");
  // A reaped child cannot be signalled again, so its stored status is returned.
  if (child_.reaped()) return *child_.status();
  if (auto sent = child_.kill(SIGTERM); !sent) return std::unexpected(sent.error());
  auto st = child_.wait_for(10s);
  // The status counts only if the wait succeeded and the child has finished within 10 s.
  if (st && *st) return **st;
  (void)child_.kill(SIGKILL);
  auto killed = child_.wait();
  if (!killed) return std::unexpected(killed.error());
  // Even after a successful SIGKILL this reports an error, so callers see that SIGTERM was
  // ignored.
  return std::unexpected("the daemon ignored SIGTERM for 10 s");
}

std::string RefDaemon::output() const { return read_file(log_); }

// Keys are stored lower-cased by http, so the name must be lower case to match.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

static std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Result<HttpReply> http(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers,
                       const std::string& body) {
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  }

  std::string request = method + " " + target + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST with an empty body still gets "Content-Length: 0"; other empty bodies send no length.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::string_view left = request;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and a short send loops
    // for the rest.
    ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("send: ") + std::strerror(errno));
    left.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (true) {
    // The 10 s limit covers the whole read, because the time left is recomputed on each pass; a
    // poll timeout loops back to that check.
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left_ms.count() <= 0) return std::unexpected("no complete reply in 10 s: " + raw);
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left_ms.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string("poll: ") + std::strerror(errno));
    if (r == 0) continue;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
    // End of stream is the only normal end, relying on Connection: close.
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }

  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::unexpected("no header end in: " + raw);
  HttpReply reply;
  reply.body = raw.substr(head_end + 4);
  std::string_view head(raw.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK" passes, and the three characters at offset 9 give 200.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) {
    return std::unexpected("bad status line: " + std::string(status_line));
  }
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  // Each pass skips the previous "\r\n"; the last line is the rest of the head when no "\r\n"
  // remains. Lines without a colon are skipped, only leading spaces are trimmed, and emplace keeps
  // the first of repeated headers.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace(lower(std::string(line.substr(0, colon))), std::string(value));
  }
  if (reply.header("transfer-encoding") == "chunked") {
    std::string body;
    std::string_view rest = reply.body;
    while (true) {
      auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) return std::unexpected("bad chunk in: " + reply.body);
      // strtoul reads hex and stops at the first other character. For "5\r\nhello\r\n0\r\n\r\n" it
      // appends "hello", skips 7 bytes, then stops at size 0 and ignores any trailers.
      std::size_t size = std::strtoul(std::string(rest.substr(0, eol)).c_str(), nullptr, 16);
      rest.remove_prefix(eol + 2);
      if (size == 0) break;
      if (rest.size() < size + 2) return std::unexpected("short chunk in: " + reply.body);
      body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
    }
    reply.body = std::move(body);
  }
  return reply;
}

}  // namespace quarn::testing
