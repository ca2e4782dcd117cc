#pragma once
// File-system calls whose form differs between the operating systems.
// All are synchronous, touch only the paths given, and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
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
inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

// Removes the quarantine attribute from `path` itself, not following a
// symbolic link. Errors (attribute absent, unsupported, permission) are
// ignored: the caller only wants it gone where it can be.
void remove_quarantine(const std::filesystem::path& path);

// The path with links and relative parts resolved (realpath); the system's
// text when that fails (a missing part, no permission).
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// Whether the volume holding `path` is mounted read-only (statvfs ST_RDONLY).
// False when the volume cannot be asked.
bool read_only_volume(const std::filesystem::path& path);


// The whole content of the file at `path`; nothing when it cannot be opened
// or read (a directory included).
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole content of `path`, opened without waiting: a fifo in the file's
// place reads as empty instead of waiting for a writer. Nothing when the file
// cannot be opened or read.
std::optional<std::string> read_file_no_wait(const std::filesystem::path& path);

// A new, empty file that exists only for the caller: ".<name>.tmp-XXXXXX"
// beside `target` (same folder, so a rename moves it over the target), the
// six characters chosen at random. Made with O_EXCL|O_NOFOLLOW|O_CLOEXEC and
// mode 0600: whatever was planted in the folder beforehand (a link, a file,
// at any name) is never opened, followed or truncated. The caller removes
// the file when it does not rename it.
struct TempFile {
  Fd fd;
  std::filesystem::path path;
};
Result<TempFile> make_temp_beside(const std::filesystem::path& target);

// Replaces dir/name with `contents` and mode `mode` in one rename: the text
// goes to a temporary file of `make_temp_beside` first, so a reader or a
// concurrent writer in another process never sees a half-written file, and
// nothing planted beside the target is written through. The mode is set
// explicitly, whatever the umask. A link at dir/name is replaced, not
// followed. On failure the temporary file is removed and the target left
// alone; the first error's text is returned.
Status write_file_atomic(const std::filesystem::path& dir, std::string_view name,
                         std::string_view contents, unsigned mode);

// Creates `dir` when it is missing, with mode 0700 whatever the umask (its
// missing parents with the default mode). An existing folder keeps its mode.
// Fails with the system's text, also when something other than a folder is
// there.
Status make_private_dir(const std::filesystem::path& dir);

// The fixed private folder `dir` of this user: created with mode 0700 when
// missing (its parent must exist), and accepted only when it is a folder
// itself (not a link) owned by this user that neither group nor others may
// enter. Anything else there fails with a text naming it. For files of a
// fixed name in a shared folder (the temporary one), where another user
// could otherwise plant the folder first.
Status own_private_dir(const std::filesystem::path& dir);

// Opens `path` for appending, creating it with mode 0600, and sets mode 0600
// when it had another. Fails with the system's text.
Result<Fd> open_append_private(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying after interruptions. Fails with
// the system's text; what was written stays.
Status write_all(int fd, std::string_view bytes);

// The size of the file at `path` (links followed); nothing when it cannot be
// asked.
std::optional<std::uintmax_t> file_size(const std::filesystem::path& path);

// The user id owning `path` (links followed); nothing when it cannot be
// asked.
std::optional<std::uint32_t> owner_uid(const std::filesystem::path& path);

// Who owns `path` (links followed) and its permission bits (07777).
struct Ownership {
  std::uint32_t uid = 0;
  unsigned mode = 0;
  bool directory = false;
};
std::optional<Ownership> ownership(const std::filesystem::path& path);

// Calls `visit` for `root` and, when `root` (not followed) is a directory,
// for everything below it, depth first, never through a symbolic link. A
// folder or entry that cannot be read is skipped; the walk goes on with the
// rest. Blocks for the walk.
void walk_tree(const std::filesystem::path& root,
               const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace quarn::sys
