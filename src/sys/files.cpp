/*
 * General file helpers: exclusive and swapping renames, whole-file reads and writes, temporary
 * files beside a target, private folders and stat queries. `make_temp_beside` feeds
 * `write_file_atomic`, which writes the temporary file, sets its mode, closes it and renames it
 * over the target. Reads come in a blocking and a non-blocking form that share one loop, and both
 * report any failure as nullopt.
 */
#include "sys/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarn::sys {

namespace fs = std::filesystem;

Status rename_exclusive(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the check for an existing `to` and the move a single step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(error_text(errno));
  }
  return {};
}

// lremovexattr acts on a link itself, not its target, and a missing attribute or any other error
// is ignored.
void remove_quarantine(const fs::path& path) {
  (void)::lremovexattr(path.c_str(), kQuarantineAttribute);
}

Status exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  // RENAME_EXCHANGE swaps the two entries in one step, and both must exist.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(error_text(errno));
  }
  return {};
}

// access checks with the real user and group ids.
bool writable_folder(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

Status sync_file_system(const std::filesystem::path& path) {
  // syncfs flushes the whole file system holding path, and O_DIRECTORY makes a non-folder fail.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return fail(error_text(errno));
  return {};
}

Status write_file_mode(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // mode applies only when the file is created, less the umask, and an existing file keeps its
  // bits. A link at path fails with ELOOP.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return fail(error_text(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return fail(error_text(errno));
  return {};
}


// path must exist; every link and dot component is resolved.
Result<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(error_text(errno));
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

bool read_only_volume(const fs::path& path) {
  struct statvfs st {};
  // A path that cannot be looked at counts as not read-only.
  if (::statvfs(path.c_str(), &st) != 0) return false;
  return (st.f_flag & ST_RDONLY) != 0;
}

namespace {

// Any open or read error gives nullopt, so a missing file and an unreadable one look alike to the
// caller.
std::optional<std::string> read_whole(const fs::path& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buf[4096];
  while (true) {
    auto n = read_some(fd.get(), buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
  }
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) { return read_whole(path, 0); }

// With O_NONBLOCK, a read that would wait fails with EAGAIN and so yields nullopt.
std::optional<std::string> read_file_no_wait(const fs::path& path) { return read_whole(path, O_NONBLOCK); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    // A short write leaves the rest for the next pass.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<TempFile> make_temp_beside(const fs::path& target) {
  fs::path dir = target.parent_path();
  // Target "/srv/conf.json" gives "/srv/.conf.json.tmp-XXXXXX", and a bare "conf.json" gets "./"
  // in front.
  std::string templ =
      ((dir.empty() ? fs::path(".") : dir) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp adds O_RDWR|O_CREAT|O_EXCL and mode 0600, and tries other
  // random names while one is taken.
  int fd = ::mkostemp(templ.data(), O_CLOEXEC | O_NOFOLLOW);
  // mkostemp replaced the Xs inside templ, so templ now names the file it made.
  if (fd < 0) return fail(error_text(errno));
  return TempFile{Fd(fd), fs::path(templ)};
}

Status write_file_atomic(const fs::path& dir, std::string_view name, std::string_view contents,
                         unsigned mode) {
  fs::path target = dir / name;
  auto tmp = make_temp_beside(target);
  if (!tmp) return fail(tmp.error());
  // Closes the descriptor before unlinking, then returns the given text as the failure.
  auto give_up = [&](std::string text) {
    tmp->fd.reset();
    ::unlink(tmp->path.c_str());
    return fail(std::move(text));
  };
  if (auto written = write_all(tmp->fd.get(), contents); !written) return give_up(written.error());
  // Set explicitly: the file was made 0600.
  if (::fchmod(tmp->fd.get(), mode) != 0) return give_up(error_text(errno));
  if (::close(tmp->fd.release()) != 0) return give_up(error_text(errno));
  // rename replaces the target in one step, so a reader sees either the old or the new content.
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) return give_up(error_text(errno));
  return {};
}

Status make_private_dir(const fs::path& dir) {
  struct stat st {};
  // stat follows links, and an existing folder is accepted whatever its mode or owner.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(error_text(ENOTDIR));
  }
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return fail(error_text(errno));
  }
  // The umask may have taken bits away, never added any: 0700 or less.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(error_text(errno));
  return {};
}

Status own_private_dir(const fs::path& dir) {
  // An existing entry (EEXIST) goes on to the checks below, which decide.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir.string() + ": " + error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(dir.string() + ": " + error_text(errno));
  // Because lstat is used, a link to a folder fails. The folder must belong to the real user and
  // have no group or other bits.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(dir.string() + " is not a private folder of this user");
  }
  return {};
}

Result<Fd> open_append_private(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(error_text(errno));
  // This also narrows an existing file, whose mode O_CREAT's argument would leave as it was.
  if (::fchmod(fd.get(), 0600) != 0) return fail(error_text(errno));
  return fd;
}

std::optional<std::uintmax_t> file_size(const fs::path& path) {
  struct stat st {};
  // stat follows links, here and in the next two functions.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

std::optional<std::uint32_t> owner_uid(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::optional<Ownership> ownership(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Ownership{static_cast<std::uint32_t>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                   S_ISDIR(st.st_mode)};
}

void walk_tree(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  // The walk is pre-order: each entry is visited before what it holds, and the root is visited
  // even when it does not exist.
  visit(root);
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is visited but not entered.
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // An entry that fails to read is skipped; the folder's other entries are
  // still visited. A failing increment leaves the iterator at the end, so
  // the loop cannot spin.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    walk_tree(it->path(), visit);
    if (ec) break;
  }
}

}  // namespace quarn::sys
