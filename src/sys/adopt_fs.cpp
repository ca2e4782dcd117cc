/*
 * Wraps the POSIX calls of the adoption, returning failures as the system's error text through
 * `os_fail`. Most changing calls ask `fault` first; an errno from the installed hook ends the call
 * before the system is touched. Opens that read check the type with fstat on the opened
 * descriptor, so the check and the use act on the same entry. The parent id is captured during
 * static initialization, before main.
 */
#include "sys/adopt_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

namespace quarn::sys {

namespace fs = std::filesystem;

namespace {

// The hook lives behind a shared pointer swapped atomically, so a check
// costs one load when no test has installed anything.
std::atomic<bool> g_hooked{false};
// Guards `g_hook`; `fault` holds it only long enough to copy the pointer.
std::mutex g_hook_mutex;
std::shared_ptr<FsFaultHook> g_hook;

// The local copy keeps the hook alive while it runs, even if `set_fs_fault_hook` replaces it
// meanwhile. The hook is called outside the lock.
std::optional<int> fault(FsOp op, const fs::path& path) {
  if (!g_hooked.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<FsFaultHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (!hook || !*hook) return std::nullopt;
  return (*hook)(op, path);
}

std::unexpected<std::string> os_fail(int err) { return fail(error_text(err)); }

// What an opened entry must be for this module to read or write it: a
// regular file or a folder. A fifo, a socket or a device planted in an older
// home is refused (opened without waiting, so a fifo never holds us).
Status only_file_or_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail("not a regular file or folder");
  return {};
}

Status only_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  // A folder fails with the system's EISDIR wording, and any other non-regular entry fails with a
  // fixed text.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? error_text(EISDIR) : "not a regular file");
  return {};
}

// The parent as the program found it; read before main runs.
const std::uint32_t g_parent_at_start = static_cast<std::uint32_t>(::getppid());

}  // namespace

// The flag changes under the mutex together with the pointer, so a reader that sees it true finds
// a hook to copy.
void set_fs_fault_hook(FsFaultHook hook) {
  std::lock_guard lock(g_hook_mutex);
  if (hook) {
    g_hook = std::make_shared<FsFaultHook>(std::move(hook));
    g_hooked.store(true, std::memory_order_release);
  } else {
    g_hook.reset();
    g_hooked.store(false, std::memory_order_release);
  }
}

EntryKind entry_kind(const fs::path& path) {
  struct stat st {};
  // ENOTDIR means a path component is not a folder, as with "notes.txt/x" when notes.txt is a
  // file. Nothing can be there, so the result is Missing.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

// A dangling link is Link, not Missing, so it counts as present.
bool exists_here(const fs::path& path) { return entry_kind(path) != EntryKind::Missing; }

Result<fs::path> link_target(const fs::path& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return os_fail(errno);
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

Result<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return os_fail(errno);
  std::vector<std::string> out;
  // Names come in the order readdir yields them, unsorted.
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

Result<Fd> open_read(const fs::path& path) {
  // O_NONBLOCK keeps opening a fifo from waiting for a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  if (auto kind = only_file_or_folder(fd.get()); !kind) return fail(kind.error());
  return fd;
}

LockTry try_lock_exclusive(int fd, const fs::path& path) {
  // An injected EWOULDBLOCK reads as Busy, and any other injected errno reads as Failed.
  if (auto err = fault(FsOp::Lock, path)) return *err == EWOULDBLOCK ? LockTry::Busy : LockTry::Failed;
  while (true) {
    // An interrupted flock is retried; the lock itself is never waited for.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::Locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockTry::Busy : LockTry::Failed;
  }
}

Status move_exclusive(const fs::path& from, const fs::path& to) {
  // The fault is keyed on the source path.
  if (auto err = fault(FsOp::Rename, from)) return os_fail(*err);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return os_fail(errno);
  return {};
}

Status make_symlink(const fs::path& target, const fs::path& at) {
  // The fault is keyed on the new link's path. The target text is not checked and may dangle.
  if (auto err = fault(FsOp::Symlink, at)) return os_fail(*err);
  if (::symlink(target.c_str(), at.c_str()) != 0) return os_fail(errno);
  return {};
}

Status write_whole(const fs::path& path, std::string_view bytes) {
  if (auto err = fault(FsOp::WriteFile, path)) return os_fail(*err);
  // Unlike `write_file_here`, this follows a link at path and does not check the entry's type.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return os_fail(errno);
  if (auto st = write_all(fd.get(), bytes); !st) return st;
  if (::close(fd.release()) != 0) return os_fail(errno);
  return {};
}

Status write_file_here(const fs::path& path, std::string_view bytes) {
  if (auto err = fault(FsOp::WriteFile, path)) return os_fail(*err);
  // Not O_TRUNC: the file is looked at before anything in it changes.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return os_fail(errno);
  // The check runs before the ftruncate, so a fifo or folder is left untouched.
  if (auto st = only_file(fd.get()); !st) return st;
  if (::ftruncate(fd.get(), 0) != 0) return os_fail(errno);
  if (auto st = write_all(fd.get(), bytes); !st) return st;
  if (::close(fd.release()) != 0) return os_fail(errno);
  return {};
}

Status append_whole(const fs::path& path, std::string_view bytes) {
  if (auto err = fault(FsOp::WriteFile, path)) return os_fail(*err);
  // O_APPEND puts every write at the current end, even if the file grew since the open.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return os_fail(errno);
  if (auto st = write_all(fd.get(), bytes); !st) return st;
  if (::close(fd.release()) != 0) return os_fail(errno);
  return {};
}

Status replace_whole(const fs::path& path, std::string_view bytes) {
  if (auto err = fault(FsOp::ReplaceFile, path)) return os_fail(*err);
  struct stat st {};
  mode_t mode = 0644;
  // stat follows a link, so the mode comes from its target, and a missing path gives 0644. For
  // example, an existing 0600 file is replaced by a 0600 one, since fchmod sets the bits exactly
  // and the umask plays no part.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto made = make_temp_beside(path);
  if (!made) return fail(made.error());
  Fd fd = std::move(made->fd);
  const fs::path& tmp = made->path;
  Status written = write_all(fd.get(), bytes);
  if (written && ::fchmod(fd.get(), mode) != 0) written = os_fail(errno);
  // A close error is recorded only if nothing failed before it, so the first error is the one
  // returned.
  if (::close(fd.release()) != 0 && written) written = os_fail(errno);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = os_fail(errno);
  // On any failure the temporary file is removed, and path keeps its old content because the
  // rename did not happen.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Result<std::string> read_whole(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  if (auto st = only_file(fd.get()); !st) return fail(st.error());
  std::string out;
  // Data comes in 64 KiB chunks and is appended until read returns 0.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status remove_file(const fs::path& path) {
  if (auto err = fault(FsOp::RemoveFile, path)) return os_fail(*err);
  // remove unlinks a file or a link, or removes an empty folder.
  if (::remove(path.c_str()) != 0) return os_fail(errno);
  return {};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failure from throwing, and the error is dropped.
  fs::remove_all(path, ec);
}

Status make_dir(const fs::path& path, unsigned mode) {
  if (auto err = fault(FsOp::MakeDir, path)) return os_fail(*err);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  return {};
}

Status make_dirs(const fs::path& path, unsigned mode) {
  // Recursion climbs until it meets an existing folder, then creates levels on the way back. With
  // only "a" present, make_dirs("a/b/c") makes "a/b" and then "a/b/c".
  if (path.empty() || entry_kind(path) == EntryKind::Directory) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto st = make_dirs(path.parent_path(), mode); !st) return st;
  }
  if (auto st = make_dir(path, mode); !st) {
    if (entry_kind(path) == EntryKind::Directory) return {};  // made by someone else meanwhile
    return st;
  }
  return {};
}

Result<unsigned> mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  return static_cast<unsigned>(st.st_mode & 07777);
}

Status set_mode(const fs::path& path, unsigned mode) {
  // chmod follows a link at path, unlike `mode_of`.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  return {};
}

Status copy_file_with_mode(const fs::path& from, const fs::path& to) {
  if (auto err = fault(FsOp::CopyFile, from)) return os_fail(*err);
  // O_NOFOLLOW makes a link at from fail with ELOOP, and O_NONBLOCK keeps a fifo there from
  // holding the open.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in) return os_fail(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // O_EXCL fails if `to` exists. The new file stays 0600 until the final fchmod.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return os_fail(errno);
  // The kernel copies (and may share extents); plain reads and writes where
  // it cannot.
  bool kernel = true;
  char buf[131072];
  while (true) {
    if (kernel) {
      // Each call asks for up to 1 GiB. The kernel advances both file offsets, and a return of 0
      // marks the end of from.
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between these two files. The loop goes on with
      // read and write from the offsets already reached.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        kernel = false;
        continue;
      }
      return os_fail(errno);
    }
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return w;
  }
  // This sets the exact permission bits of from, without the umask.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_fail(errno);
  if (::close(out.release()) != 0) return os_fail(errno);
  return {};
}

std::uint32_t parent_pid() { return static_cast<std::uint32_t>(::getppid()); }

std::uint32_t parent_at_start() { return g_parent_at_start; }

bool process_gone(std::int64_t pid) {
  // With kill, 0 and negative ids would address process groups, so they and ids beyond pid_t are
  // never reported gone.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // EPERM means the process exists under another user, so only ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Passing the text through "%s" keeps a percent sign in it from being read as a format.
void log_notice(const std::string& text) { ::syslog(LOG_NOTICE, "%s", text.c_str()); }

std::uint32_t real_uid() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace quarn::sys
