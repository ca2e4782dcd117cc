/*
 * A writer thread sends the whole stream on the far end and then shuts its writing side. The
 * destructor joins that thread before closing both ends.
 */
#include "support/fed_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace quarn::testing {

FedSocket::FedSocket(std::string stream) : stream_(std::move(stream)) {
  int fds[2];
  // On failure no thread starts, and both ends stay -1.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  near_ = fds[0];
  far_ = fds[1];
  writer_ = std::thread([this] {
    std::string_view rest = stream_;
    while (!rest.empty()) {
      ssize_t n = ::send(far_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(far_, SHUT_WR);
  });
}

FedSocket::~FedSocket() {
  join();
  if (near_ >= 0) ::close(near_);
  if (far_ >= 0) ::close(far_);
}

void FedSocket::join() {
  if (writer_.joinable()) writer_.join();
}

}  // namespace quarn::testing
