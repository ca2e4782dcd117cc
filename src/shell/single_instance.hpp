#pragma once
// Single instance keyed to an application identifier: the first launch holds
// a lock file and listens on a Unix socket beside it, both in the folder of
// `runtime_dir`; a later launch that cannot take the lock sends its arguments
// and working folder over the socket and ends. Only peers of the same user
// are heard.
//
// Thread: `acquire` on the main thread at build time (it blocks for at most
// about 10 s while an instance that is starting or ending settles);
// `read_handover` is called from the main loop when the listening socket is
// readable and blocks for at most its limit.

#include <chrono>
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
  // The second launch's startup identity (DESKTOP_STARTUP_ID or
  // XDG_ACTIVATION_TOKEN), for presenting the window; empty: none. A token
  // that is not `valid_activation_token` arrives empty.
  std::string activation = {};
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

  static constexpr std::chrono::milliseconds kReadLimit{2000};

  int fd() const { return listen_fd_; }
  // Accepts one waiting peer and reads its hand-over (nothing for a peer of
  // another user, a malformed message, or a message not complete within
  // `limit`: one deadline for the whole message, so a peer sending a byte at
  // a time holds the caller no longer than that).
  std::optional<Handover> read_handover(std::chrono::milliseconds limit = kReadLimit);

  // The folder of the lock and the socket: "$XDG_RUNTIME_DIR", or when that
  // is unset "/tmp/quarn-<uid>" (made 0700 when missing). The folder must be
  // this user's and writable by no one else; when it is not (another user
  // made or opened it up), "$HOME/.cache/quarn-instance" (made 0700) is used
  // instead. Fails only when that folder is not private either.
  static Result<std::filesystem::path> runtime_dir();
  // The lock file of `identifier` in that folder.
  static Result<std::filesystem::path> lock_path(const std::string& identifier);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace quarn::shell
