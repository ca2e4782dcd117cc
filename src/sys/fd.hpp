#pragma once
// An owned file descriptor, closed when the holder goes away. Every
// descriptor this program opens is close-on-exec; children get only the
// streams their command names.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "util/result.hpp"

namespace quarn::sys {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // A second, close-on-exec descriptor for the same open file.
  Result<Fd> duplicate() const;

 private:
  int fd_ = -1;
};

// Both ends of a close-on-exec pipe.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> make_pipe();

// Opens the null device for reading and writing.
Result<Fd> open_null();

// Reads `fd` to its end. Blocks until the writer closes; errors other than
// EINTR end the read and return what came so far.
std::string read_all(int fd);

// One read of up to `size` bytes into `buf`: the count, 0 at the end of the
// stream, or the errno value. Retries after interruptions; blocks as the
// descriptor does (a socket read time-out is EAGAIN).
std::expected<std::size_t, int> read_some(int fd, char* buf, std::size_t size);

// The text of an errno value, as the operating system words it.
std::string error_text(int err);

}  // namespace quarn::sys
