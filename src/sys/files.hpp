#pragma once
// File-system calls whose form differs between the operating systems.
// All are synchronous, touch only the paths given, and may run on any thread.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace quarn::sys {

// Moves `from` to `to` in one step, failing (EEXIST text) when `to` already
// exists, so nothing is ever replaced. Linux: renameat2 RENAME_NOREPLACE.
Status rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps `a` and `b` in one step: afterwards each path names what the other
// named, and at no instant is either path empty. Both must exist on the same
// file system. Linux: renameat2 RENAME_EXCHANGE.
Status exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether this process may create entries in the folder `dir` (access W_OK).
bool writable_folder(const std::filesystem::path& dir);

// Flushes to disk everything written on the file system holding `path`
// (syncfs), so that what a rename makes visible survives a power loss.
// Blocks until the disk has it.
Status sync_file_system(const std::filesystem::path& path);

// Writes `data` to `path` (created with `mode`, or truncated) and closes it.
Status write_file_mode(const std::filesystem::path& path, std::string_view data, unsigned mode);

// The extended attribute that marks a downloaded file as quarantined.
// Linux keeps foreign attributes in the "user." namespace, so the macOS
// attribute travels (and is found here) under this name.
inline constexpr const char* QUARANTINE_ATTRIBUTE = "user.com.apple.quarantine";

// Removes the quarantine attribute from `path` itself, not following a
// symbolic link. Errors (attribute absent, unsupported, permission) are
// ignored: the caller only wants it gone where it can be.
void remove_quarantine(const std::filesystem::path& path);

// Whether the volume holding `path` is mounted read-only (statvfs ST_RDONLY).
// False when the volume cannot be asked.
bool read_only_volume(const std::filesystem::path& path);

}  // namespace quarn::sys
