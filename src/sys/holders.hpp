#pragma once
// Who else uses a program or a lock file: for the update's watcher, which
// must not put a previous version back while the new one runs elsewhere.
// Synchronous; they read /proc, one small read per process. Any thread.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace quarn::sys {

// The processes (other than this one) whose executable is the file at
// `program` (the same device and inode, so a process started through a link
// or another path to it counts). Processes of other users whose executable
// cannot be read are not seen. Nothing when `program` does not exist.
std::vector<pid_t> processes_running(const std::filesystem::path& program);

// Whether some open file holds a lock (flock) on `lock_file`. Probes with a
// shared lock taken and dropped at once: a process taking the exclusive lock
// at that instant sees it busy for that instant only, as it sees any other
// holder. False when the file does not exist or is not a regular file.
bool lock_held(const std::filesystem::path& lock_file);

}  // namespace quarn::sys
