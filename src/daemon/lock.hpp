#pragma once
// The daemon's lock file, home/"daemon.lock", which names the process that
// holds the home.
//
// Nothing is cached; every call reads the file afresh. Synchronous, any
// thread. A missing or unreadable lock is simply no pid.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quarn {

// Pure: the pid named by the bytes of a "daemon.lock" (a JSON object with a
// numeric "pid", or a bare unsigned decimal with an optional "+"), accepted
// only from 2 to 4294967295.
std::optional<std::uint32_t> parse_lock(std::string_view bytes);

// The pid named by home/"daemon.lock"; nothing when the file is missing,
// unreadable, not UTF-8 or holds no acceptable pid. Never waits for a writer
// (a fifo in the lock's place reads as empty).
std::optional<std::uint32_t> home_lock_pid(const std::filesystem::path& home);

}  // namespace quarn
