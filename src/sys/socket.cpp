/*
 * Wraps Unix-domain stream socket calls so that each returns a std::expected holding errno on
 * failure. `set_timeout` turns an optional duration into a timeval and is shared by `connect_unix`
 * and both public time-out setters. `connect_unix` sets its limit as the send time-out before
 * connecting, so a full listen queue ends in an error rather than an endless wait. `send_all`,
 * `peer_uid` and `shutdown_both` all act on a descriptor that is already connected.
 */
#include "sys/socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quarn::sys {

namespace {

std::expected<void, Errno> set_timeout(int fd, int option,
                                       std::optional<std::chrono::steady_clock::duration> left) {
  // A nullopt leaves the timeval at zero, which the kernel reads as no limit.
  timeval tv{};
  if (left) {
    // Rounds up and then clamps to at least 1 µs, since zero would mean no limit: 1500 ns gives 2
    // µs, 0 gives 1 µs, and 2.5 s gives 2500000 µs, which is tv_sec 2 and tv_usec 500000.
    auto us = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(*left).count());
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<Fd, Errno> connect_unix(const std::filesystem::path& path,
                                      std::chrono::steady_clock::duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The >= keeps one byte of the zero-filled sun_path free, so the copied path always ends in a
  // NUL.
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, text.data(), text.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  // A blocking connect to a listener whose queue is full waits for room for
  // as long as the send time-out allows, and without one for ever.
  if (auto set = set_timeout(fd.get(), SO_SNDTIMEO, limit); !set) return std::unexpected(set.error());
  // Only EINTR is retried, with the same address; any other errno is returned at once.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
  return fd;
}

std::expected<void, Errno> set_receive_timeout(
    int fd, std::optional<std::chrono::steady_clock::duration> left) {
  return set_timeout(fd, SO_RCVTIMEO, left);
}

std::expected<void, Errno> set_send_timeout(int fd,
                                            std::optional<std::chrono::steady_clock::duration> left) {
  return set_timeout(fd, SO_SNDTIMEO, left);
}

std::expected<void, Errno> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a hung-up peer into EPIPE instead of SIGPIPE; a partial write only drops
    // the bytes already sent, and the loop sends the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::uint32_t, Errno> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED fills a ucred, and only its uid is returned.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
  return static_cast<std::uint32_t>(cred.uid);
}

void shutdown_both(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

}  // namespace quarn::sys
