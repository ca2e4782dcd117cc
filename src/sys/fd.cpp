/*
 * Implements the owned descriptor and the small descriptor helpers. Each descriptor made here is
 * close-on-exec, and each failure becomes the system's error text.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::sys {

void Fd::reset(int fd) {
  // Resetting to the number already held keeps that descriptor open instead of closing the one
  // being kept.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<Fd> Fd::duplicate() const {
  // F_DUPFD_CLOEXEC takes the lowest free number from 0 up and sets close-on-exec in the same
  // call.
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail(error_text(errno));
  return Fd(d);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_text(errno));
  // fds[0] is the read end and fds[1] the write end.
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> open_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(error_text(errno));
  return Fd(fd);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

std::expected<std::size_t, int> read_some(int fd, char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buf, size);
    // A count of 0 means the end of the stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

}  // namespace quarn::sys
