/*
 * Binds a listener with a backlog of 0 and fills its queue with non-blocking connects it never
 * accepts. Their descriptors are kept in queued_ until destruction, and full_ is set only when a
 * further connect is refused with EAGAIN.
 */
#include "support/stuck_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::testing {

StuckListener::StuckListener(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Every early return leaves full_ false, so ok() reports the failure.
  if (path.native().size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (::listen(listener_, 0) != 0) return;
  // Non-blocking connects queue up until the queue is full; the next one is
  // refused with EAGAIN instead of waiting.
  for (int i = 0; i < 64 && !full_; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      queued_.push_back(fd);
      continue;
    }
    full_ = errno == EAGAIN;
    ::close(fd);
    if (!full_) return;
  }
}

StuckListener::~StuckListener() {
  for (int fd : queued_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace quarn::testing
