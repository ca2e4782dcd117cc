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

// Writes `bytes` as the whole content of `path`: created (mode 0666 less the
// umask) or truncated, then written to the end and closed. The error is the
// system's text for what failed. Blocks for the write.
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarn::sys
