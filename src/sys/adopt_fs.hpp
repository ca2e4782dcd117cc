#pragma once
// The file-system and process calls of the adoption at launch: looking at an
// entry without following links, advisory locks on folders, exclusive
// renames, links, small whole files, tree copies and the system log.
//
// All calls are synchronous and touch only the paths given; any thread.
// Every operation that can fail goes through the fault hook first, so tests
// can make one step fail (or end the process there) where the real fault
// cannot be made. Without a hook installed, the hook costs one atomic load.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "util/result.hpp"

namespace quarn::sys {

// ---- Faults (tests only) ----------------------------------------------------

// The operations a fault can be put before.
enum class FsOp {
  Lock,        // try_lock_exclusive
  Rename,      // move_exclusive
  Symlink,     // make_symlink
  WriteFile,   // write_whole, write_file_here
  ReplaceFile, // replace_whole
  RemoveFile,  // remove_file
  MakeDir,     // make_dir
  CopyFile,    // copy_file_with_mode
};

// Called before each operation with the operation and its (first) path. An
// errno value makes the operation fail with that error without doing
// anything; nothing lets it run. The hook may also end the process.
using FsFaultHook = std::function<std::optional<int>(FsOp op, const std::filesystem::path& path)>;

// Installs (or, with an empty function, removes) the hook. Not thread-safe
// against running operations: set it before the code under test runs.
void set_fs_fault_hook(FsFaultHook hook);

// ---- Looking ----------------------------------------------------------------

enum class EntryKind { Missing, Directory, Link, File, Other };

// What is at `path`, links not followed: File is a regular file, Other
// anything else that is there. An entry that cannot be looked at (other than
// "no such file") counts as Other: something is there.
EntryKind entry_kind(const std::filesystem::path& path);

// Something is at `path` (links not followed, a dangling link counts).
bool exists_here(const std::filesystem::path& path);

// The target text of the link at `path`.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);


// The entries of a folder (names only, "." and ".." left out).
Result<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// ---- Locks ------------------------------------------------------------------

// Opens `path` for reading (links followed), close-on-exec, without
// waiting: only a regular file or a folder is accepted (a fifo, socket or
// device fails), so nothing planted there can hold the caller.
Result<Fd> open_read(const std::filesystem::path& path);

enum class LockTry { Locked, Busy, Failed };
// One non-blocking attempt at an exclusive advisory lock (flock) on `fd`.
// Released when the descriptor is closed.
LockTry try_lock_exclusive(int fd, const std::filesystem::path& path);

// ---- Changing ---------------------------------------------------------------

// Moves `from` to `to` in one step; fails (the system's text) when `to`
// exists, so nothing is ever replaced. Linux: renameat2 RENAME_NOREPLACE.
Status move_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates at `at` a symbolic link whose target text is `target`.
Status make_symlink(const std::filesystem::path& target, const std::filesystem::path& at);

// Creates or truncates `path` (mode 0644 before the umask) and writes `bytes`.
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the whole content of the regular file at `path` itself,
// created (mode 0644 before the umask) when missing: never through a link at
// `path` (fails, ELOOP), never waiting, and never into anything but a
// regular file (a fifo or a folder there fails, untouched).
Status write_file_here(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to `path` (created, mode 0644 before the umask, when
// missing) in one write.
Status append_whole(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` in one rename: the text goes first to a
// fresh temporary file beside it (`make_temp_beside`), then gets `path`'s
// permission bits. The temporary
// file is removed when the write or the rename fails.
Status replace_whole(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole regular file (links followed), opened without waiting: a
// fifo, socket, device or folder there fails instead of holding the caller.
Result<std::string> read_whole(const std::filesystem::path& path);

// Removes a file or an empty folder (a link itself, not its target).
Status remove_file(const std::filesystem::path& path);

// Removes `path` and, when it is a folder (not followed), all it holds.
// Errors are ignored.
void remove_tree(const std::filesystem::path& path);

// Creates one folder level with `mode` before the umask.
Status make_dir(const std::filesystem::path& path, unsigned mode = 0777);
// Creates `path` and its missing parents with `mode` before the umask.
Status make_dirs(const std::filesystem::path& path, unsigned mode);

// The permission bits (07777) of `path`, links not followed.
Result<unsigned> mode_of(const std::filesystem::path& path);
Status set_mode(const std::filesystem::path& path, unsigned mode);

// Copies the content of the regular file `from` (not followed, not waited
// for: anything else there fails) to a new file `to` (which must not exist)
// and gives it the permission bits of `from`.
Status copy_file_with_mode(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Processes and the system log -------------------------------------------

// This process's parent, now.
std::uint32_t parent_pid();
// This process's parent as it was when the program started.
std::uint32_t parent_at_start();

// Whether signal 0 to `pid` fails with ESRCH. Ids that do not fit a pid_t
// count as not gone (nothing can be said about them).
bool process_gone(std::int64_t pid);

// Sends `text` to the system log with priority notice (syslog "%s").
void log_notice(const std::string& text);

// The real user id of this process.
std::uint32_t real_uid();

}  // namespace quarn::sys
