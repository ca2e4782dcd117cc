#pragma once
// Facts about this process and this machine. Synchronous, cheap, any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace quarn::sys {

// The running program's own executable (Linux: the target of /proc/self/exe).
Result<std::filesystem::path> exe_path();

// This process's id.
std::uint32_t own_pid();

// This process's real user id.
std::uint32_t own_uid();

// Whether a process with this id exists: signal 0 is sent, and only ESRCH
// counts as gone (EPERM means it exists under another user). Pids that do
// not fit a pid_t, and 0, are never a process of their own: false.
bool process_exists(std::uint32_t pid);

// The operating system's product version: VERSION_ID of /etc/os-release
// (quotes removed), nothing when absent.
std::optional<std::string> product_version();
// The same over the text of an os-release file; pure, for tests.
std::optional<std::string> product_version_from(const std::string& os_release);

}  // namespace quarn::sys
