/*
 * Keeps one running process per identifier. `acquire` opens a lock file in the folder chosen by
 * `runtime_dir`; if it wins a non-blocking exclusive flock, it binds a listening Unix stream
 * socket beside the lock. If it loses, it connects to that socket, sends args, cwd and an optional
 * activation as one JSON object, half-closes, and waits up to 5 s for the exact reply "ok". The
 * winner calls `read_handover` whenever the listening socket is readable: it accepts one peer,
 * checks its uid, reads to end of stream under one deadline, parses, and replies "ok" only to a
 * well-formed message. Both descriptors belong to the SingleInstance object and are closed by its
 * destructor.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <chrono>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Cap on one hand-over message, 1 << 20 = 1048576 bytes. `read_all` fails as soon as its buffer
// passes this, so it never holds more than the cap plus one 4096-byte read.
constexpr std::size_t kMaxMessage = 1 << 20;

// `sun_path` must keep room for its terminating zero, so a path whose length equals or exceeds the
// field fails instead of being cut short. The memset supplies that zero after the copy.
bool fill_addr(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size());
  return true;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a peer that already closed
// produce an error return instead of SIGPIPE. A zero-byte send counts as failure, so the loop
// cannot spin.
bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Reads until end of stream, at most kMaxMessage bytes, until `deadline`
// for the whole message.
std::optional<std::string> read_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    // Rounded up, so a remainder below one millisecond still polls once instead of failing early.
    // Every round measures against the same deadline, so many small reads share one budget.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // r == 0 means poll timed out.
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A zero-byte read means the peer shut down its writing side, which marks the end of the
    // message.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// A folder (not a link to one) of this user that no one else may write to.
bool private_dir(const fs::path& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<fs::path> SingleInstance::runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  // Only an absolute XDG_RUNTIME_DIR is used. An unset, empty or relative value falls back to a
  // per-uid folder under /tmp. That folder's mkdir result is ignored because `private_dir` judges
  // the folder that results.
  if (xdg && xdg[0] == '/') {
    dir = xdg;
  } else {
    dir = "/tmp/quarn-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
  }
  // Both choices are checked, so a folder owned by another uid, or writable by group or others,
  // falls through to the HOME fallback.
  if (private_dir(dir)) return dir;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return fail("single instance: " + dir.string() + " is not a private folder of this user");
  // Each level is made 0700 when missing. A failing mkdir is not an error by itself; only the
  // `private_dir` check on the final folder decides.
  fs::path cache = fs::path(home) / ".cache";
  ::mkdir(cache.c_str(), 0700);
  fs::path fallback = cache / "quarn-instance";
  ::mkdir(fallback.c_str(), 0700);
  if (private_dir(fallback)) return fallback;
  return fail("single instance: neither " + dir.string() + " nor " + fallback.string() +
              " is a private folder of this user");
}

// Builds the same name `acquire` uses, so other code can locate the lock file without taking it.
Result<fs::path> SingleInstance::lock_path(const std::string& identifier) {
  auto dir = runtime_dir();
  if (!dir) return fail(dir.error());
  return *dir / (identifier + ".lock");
}

// Both descriptors in the moved-from object become -1, so its destructor closes nothing.
SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : lock_fd_(o.lock_fd_), listen_fd_(o.listen_fd_), socket_path_(std::move(o.socket_path_)) {
  o.lock_fd_ = o.listen_fd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::pair<SingleInstance::Outcome, std::optional<SingleInstance>>> SingleInstance::acquire(
    const std::string& identifier, const Handover& handover) {
  auto found = runtime_dir();
  if (!found) return fail(found.error());
  const fs::path& dir = *found;
  fs::path lock_path = dir / (identifier + ".lock");
  fs::path sock_path = dir / (identifier + ".sock");
  // O_NOFOLLOW makes open fail when the lock name is a symbolic link. The flock lasts only as long
  // as this descriptor stays open.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("single instance: " + lock_path.string() + ": " + std::strerror(errno));
  sockaddr_un addr{};
  // Checked once, before the loop, so an over-long socket path fails without any rounds.
  if (!fill_addr(sock_path, addr)) {
    ::close(lock_fd);
    return fail("single instance: socket path too long");
  }
  // Taking the lock can race with an instance that is just starting or
  // ending; a few rounds settle it.
  for (int round = 0; round < 50; ++round) {
    // Holding the lock means no live instance owns the socket name. Any file left there is
    // removed, because bind fails with EADDRINUSE on an existing name.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(sock_path.c_str());
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(s, 8) != 0) {
        // errno is copied before close can overwrite it.
        std::string err = std::strerror(errno);
        if (s >= 0) ::close(s);
        ::close(lock_fd);
        return fail("single instance: " + sock_path.string() + ": " + err);
      }
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
      return std::make_pair(Outcome::First,
                            std::optional<SingleInstance>(SingleInstance(lock_fd, s, sock_path)));
    }
    // Lost the lock, so try the holder's socket. A failed connect (not bound yet, or the holder is
    // ending) goes to the 100 ms sleep and a new try for the lock.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Arguments and folder names need not be UTF-8: their bad bytes go
      // over as U+FFFD rather than ending this launch unheard.
      json msg = {{"args", handover.args}, {"cwd", handover.cwd}};
      if (!handover.activation.empty()) msg["activation"] = handover.activation;
      bool sent = write_all(c, json_text(msg));
      ::shutdown(c, SHUT_WR);
      // The first instance answers "ok" once it has taken the hand-over.
      auto reply = sent ? read_all(c, Clock::now() + std::chrono::seconds(5)) : std::nullopt;
      ::close(c);
      // Anything other than exactly "ok" counts as not handed over, and the next round tries the
      // lock again. This covers a failed send, a timeout, or a rejected message.
      if (reply && *reply == "ok") {
        ::close(lock_fd);
        return std::make_pair(Outcome::HandedOver, std::optional<SingleInstance>());
      }
    } else if (c >= 0) {
      ::close(c);
    }
    ::usleep(100 * 1000);
  }
  ::close(lock_fd);
  // Reached after 50 rounds in which the lock stayed held and no hand-over was confirmed.
  return fail("single instance: another instance holds the lock but does not answer");
}

std::optional<Handover> SingleInstance::read_handover(std::chrono::milliseconds limit) {
  // The deadline is fixed before accept and checks, so the whole call stays within `limit`.
  auto deadline = Clock::now() + limit;
  int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the uid of the process that connected. A peer of another uid is closed
  // unread and gets no reply.
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return std::nullopt;
  }
  auto text = read_all(c, deadline);
  std::optional<Handover> out;
  if (text) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing, and that value
    // fails `is_object`.
    json j = json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") &&
        j["cwd"].is_string()) {
      Handover h;
      // Non-string entries are skipped. The message is still accepted, even when none of its args
      // are strings.
      for (const auto& a : j["args"])
        if (a.is_string()) h.args.push_back(a.get<std::string>());
      h.cwd = j["cwd"].get<std::string>();
      // An activation that fails `valid_activation_token` stays empty; the rest of the hand-over
      // is still taken.
      if (auto a = j.find("activation"); a != j.end() && a->is_string() && valid_activation_token(a->get<std::string>()))
        h.activation = a->get<std::string>();
      // "ok" goes only to accepted messages. A failed write is ignored because the hand-over is
      // already stored in `out`.
      out = std::move(h);
      (void)write_all(c, "ok");
    }
  }
  ::close(c);
  return out;
}

}  // namespace quarn::shell
