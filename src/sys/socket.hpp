#pragma once
// Unix-domain stream sockets: connecting with a time limit, time-outs on
// reads and writes, and whole writes without SIGPIPE.
//
// Failures are the errno value (the callers keep it: a time-out is EAGAIN,
// worded by `error_text`). Every call may run on any thread; a socket is used
// by one thread at a time, except `shutdown_both`, which any thread may call
// to wake a reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "sys/fd.hpp"

namespace quarn::sys {

// An errno value.
using Errno = int;

// Creates a close-on-exec socket and connects it to `path`, waiting at most
// `limit`: a listener that does not accept and whose queue is full fails with
// EAGAIN once the limit has passed, instead of blocking for good. The limit
// stays set as the socket's send time-out. A limit below one microsecond
// counts as one microsecond.
std::expected<Fd, Errno> connect_unix(const std::filesystem::path& path,
                                      std::chrono::steady_clock::duration limit);

// Sets how long one read (SO_RCVTIMEO) or one write (SO_SNDTIMEO) may wait;
// nullopt waits without limit. A time left below one microsecond counts as
// one microsecond: zero would mean "no limit" to the kernel.
std::expected<void, Errno> set_receive_timeout(int fd,
                                               std::optional<std::chrono::steady_clock::duration> left);
std::expected<void, Errno> set_send_timeout(int fd,
                                            std::optional<std::chrono::steady_clock::duration> left);

// Writes all of `bytes`, retrying after interruptions. A peer that hung up is
// EPIPE, never a SIGPIPE. Blocks for at most the send time-out per write.
std::expected<void, Errno> send_all(int fd, std::string_view bytes);

// Reading is `read_some` (sys/fd.hpp); a read time-out is EAGAIN.

// The user id of the process at the other end of the connected Unix socket
// `fd` (SO_PEERCRED: for a listener, the user that called listen).
std::expected<std::uint32_t, Errno> peer_uid(int fd);

// Shuts both directions of the socket down, which ends a read waiting on it
// in another thread. Errors are ignored.
void shutdown_both(int fd);

}  // namespace quarn::sys
