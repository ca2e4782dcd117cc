#pragma once
// Single instance keyed to an application identifier: the first launch holds
// a lock file and listens on a Unix socket beside it, both in
// "$XDG_RUNTIME_DIR" (or "/tmp/quarn-<uid>", made 0700 when missing); a
// later launch that cannot take the lock sends its arguments and working
// folder over the socket and ends. Only peers of the same user are heard.
//
// Thread: `acquire` on the main thread at build time; `read_handover` is
// called from the main loop when the listening socket is readable.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace quarn::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  SingleInstance(SingleInstance&& other) noexcept;

  enum class Outcome { First, HandedOver };
  // First: this process holds the instance and listens (`fd()`).
  // HandedOver: another instance took `handover`; this process should end.
  static Result<std::pair<Outcome, std::optional<SingleInstance>>> acquire(
      const std::string& identifier, const Handover& handover);

  int fd() const { return listen_fd_; }
  // Accepts one waiting peer and reads its hand-over (nothing for a peer of
  // another user or a malformed message). Waits at most 2 s for the peer.
  std::optional<Handover> read_handover();

  static std::filesystem::path runtime_dir();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace quarn::shell
