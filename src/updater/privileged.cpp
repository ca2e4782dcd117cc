/*
 * Carries out the administrator step of an update and the user's side that asks for it.
 * bundle_exchangeable and check_root_program decide whether a prompt is needed and whether the
 * program it would run belongs to root alone. ask_administrator runs pkexec and turns its exit
 * status and last line of output into a Status. As root, install_main calls install_privileged,
 * which removes leftover staging folders, makes its own, then copies, verifies, unpacks and hands
 * the archive to root before exchanging it with the bundle. The working directory is shared state:
 * Staging enters its folder and ends at "/", and every relative path in between relies on that
 * order.
 */
#include "updater/privileged.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "updater/engine.hpp"
#include "updater/limits.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;

// Relative name, so it resolves inside the staging folder once that is the working directory.
constexpr const char* kArchiveCopy = "archive.tar.gz";
// At most 64 KiB of signature text is read; anything larger is refused before parsing.
constexpr std::uint64_t kMaxSignature = 64 * 1024;

// True only for owner uid 0 with neither the group nor the other write bit set; a root-owned 0755
// passes and a root-owned 0775 fails.
bool owned_by_root_alone(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Copies the regular file at `from` (never through a link at its last
// component, never blocking on a FIFO) into `to`, at most `max` bytes.
Status copy_capped(const fs::path& from, int to, std::uint64_t max, const std::string& what) {
  // O_NOFOLLOW refuses a link as the last component and O_NONBLOCK keeps the open from waiting for
  // a FIFO writer; the fstat check then refuses anything that is not a regular file before a byte
  // is read.
  sys::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return fail("Could not read the " + what + ": " + sys::error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("The " + what + " is not a file");
  std::uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not read the " + what + ": " + sys::error_text(errno));
    // End of file: all the data is in `to`, whose offset now stands at its end.
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    // The cap counts bytes read, so a file of exactly `max` bytes passes and one byte more fails,
    // after up to `max` bytes were already written to `to`.
    if (total > max) return fail("The " + what + " is larger than allowed");
    // Repeats short writes, and retries on EINTR, until the whole chunk is in `to`.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("Could not copy the " + what + ": " + sys::error_text(errno));
      done += w;
    }
  }
}

// Same opening checks as copy_capped, but the text is kept in memory; the size is tested after
// each 4096-byte append, so the string can reach max + 4095 bytes just before the failure.
Result<std::string> read_capped(const fs::path& from, std::uint64_t max, const std::string& what) {
  sys::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return fail("Could not read the " + what + ": " + sys::error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("The " + what + " is not a file");
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not read the " + what + ": " + sys::error_text(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return fail("The " + what + " is larger than allowed");
  }
}

// The folder root makes beside the bundle; removed with all it holds when
// the install ends, whatever the outcome. Its contents are reached through
// its descriptor (as the working directory), never through its name, which
// lies in a folder others may write.
class Staging {
 public:
  // Owns the folder's descriptor; the parent descriptor is only borrowed and must stay open as
  // long as the Staging lives.
  Staging(int parent_fd, std::string name, sys::Fd fd) : parent_fd_(parent_fd), name_(std::move(name)), fd_(std::move(fd)) {}
  // Enters the folder by descriptor and removes each entry in it, then removes the folder by its
  // name in the parent; if fchdir fails nothing inside is removed and the later unlinkat fails on
  // a non-empty folder. Either way the working directory ends at "/".
  ~Staging() {
    if (::fchdir(fd_.get()) == 0) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(".", ec)) {
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
      }
    }
    ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);  // only ever an empty folder
    (void)!::chdir("/");
  }
  // A copy would empty and remove the same folder a second time.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  int fd() const { return fd_.get(); }

 private:
  int parent_fd_;
  std::string name_;
  sys::Fd fd_;
};

// The folders of root's earlier installs over `bundle` whose process is gone
// (killed mid-way), found beside it and removed as `Staging` removes its own.
void remove_dead_stagings(int parent_fd, const fs::path& bundle) {
  // For /opt/Quarn the prefix is ".Quarn.update-", and ".Quarn.update-4321" yields pid 4321; a
  // tail that is not a number gives 0 and is skipped, as is this process's own pid.
  std::string prefix = "." + bundle.filename().string() + ".update-";
  // Names are gathered first and removed only after the iteration, so the folder is not changed
  // while it is being read.
  std::vector<std::string> dead;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && pid != ::getpid() && !sys::process_exists(static_cast<std::uint32_t>(pid))) dead.push_back(name);
  }
  for (const auto& name : dead) {
    // Opened through the parent's descriptor without following a link; only a folder owned by this
    // effective user with mode exactly 0700, as install_privileged makes them, is removed.
    sys::Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
      continue;  // not one of root's
    }
    // Exists only to be destroyed at the end of this iteration, which empties and removes the
    // folder and sets the working directory to "/".
    Staging leftover(parent_fd, name, std::move(fd));
  }
}

// Owner root and no group or other write bit on every entry of `tree`
// (relative to the working directory, a folder only root can enter).
Status give_to_root(const fs::path& tree) {
  std::error_code ec;
  // lchown changes a link itself, never its target. The 0755 mask clears group and other write and
  // the setuid, setgid and sticky bits, so 0775 becomes 0755 and 04755 becomes 0755; links skip
  // chmod, which would follow them.
  auto fix = [](const fs::path& p) -> Status {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(p.string() + ": " + sys::error_text(errno));
    if (::lchown(p.c_str(), 0, 0) != 0) return fail(p.string() + ": " + sys::error_text(errno));
    if (!S_ISLNK(st.st_mode) && ::chmod(p.c_str(), st.st_mode & 0755) != 0) {
      return fail(p.string() + ": " + sys::error_text(errno));
    }
    return {};
  };
  if (auto st = fix(tree); !st) return st;
  // Relative paths resolve in the staging folder; the first entry that fails stops the walk, and
  // an iteration error is reported after the loop.
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto st = fix(it->path()); !st) return st;
  }
  if (ec) return fail(ec.message());
  return {};
}

// The signature over the file at `fd` by `pubkey`, signed for a version
// newer than `current`.
Status verify_release(const std::string& sig_text, int fd, const PrivilegedOptions& o) {
  // The key comes from the running program's options, never from what the user's side passed in.
  auto key = minisign::parse_public_key_file_base64(o.pubkey);
  if (!key) return fail("The update key of this build is not a minisign public key");
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return fail(kSignatureFailed);
  // Compared before any hashing, so a signature by another key is refused without reading the
  // archive.
  if (sig->id != key->id) return fail(kOtherKey);
  // Reads root's copy from offset 0, not the user's archive, which could still change after being
  // checked.
  auto verdict = minisign::verify_fd(*key, *sig, fd);
  if (verdict == minisign::Verdict::OtherKey) return fail(kOtherKey);
  if (verdict != minisign::Verdict::Valid) return fail(kSignatureFailed);
  auto signed_version = minisign::trusted_field(sig->trusted_comment, "version");
  // A signature without a version field is accepted only when require_signed_version is false.
  if (!signed_version) {
    if (o.require_signed_version) return fail(kUnsignedVersion);
    return {};
  }
  // An installed version that does not parse skips the comparison, but the signed one must parse.
  // Installed "v1.2.0" and signed "1.2.0" compare equal, so the update is refused; signed "1.3.0"
  // passes.
  auto ours = parse_semver(without_v(o.current_version), false);
  auto theirs = parse_semver(without_v(*signed_version), false);
  if (!theirs || (ours && compare(*theirs, *ours) <= 0)) {
    return fail("The update was signed for version " + without_v(*signed_version) +
                ", which is not newer than the installed version " + o.current_version);
  }
  return {};
}

}  // namespace

// The size and entry limits default to the values of the limits functions.
PrivilegedOptions::PrivilegedOptions()
    : max_archive(max_download_bytes()), extract{max_extracted_bytes(), max_archive_entries()} {}

bool bundle_exchangeable(const fs::path& bundle) {
  fs::path parent = bundle.parent_path();
  // AT_EACCESS tests with the effective ids, those that would do the rename; the parent needs
  // write and search, and the bundle needs write because moving a folder rewrites its "..".
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  if (::faccessat(AT_FDCWD, bundle.c_str(), W_OK, AT_EACCESS) != 0) return false;
  struct stat ps {}, bs {};
  if (::stat(parent.c_str(), &ps) != 0 || ::lstat(bundle.c_str(), &bs) != 0) return false;
  uid_t me = ::geteuid();
  // In a sticky folder a user other than root may move an entry only when owning it or the folder.
  if ((ps.st_mode & S_ISVTX) && me != 0 && bs.st_uid != me && ps.st_uid != me) return false;
  return true;
}

Status check_root_program(const fs::path& program, const fs::path& bundle) {
  auto refuse = [&] {
    return fail("The administrator step runs only a Quarn program that belongs to root, and " + program.string() +
                " does not");
  };
  struct stat st {};
  // stat follows links, so a link at `program` is judged by its target.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_by_root_alone(st)) return refuse();
  fs::path rel = program.lexically_relative(bundle);
  // A program outside the bundle has only its own file checked; otherwise every folder from its
  // parent up to and including the bundle must also pass.
  if (rel.empty() || *rel.begin() == "..") return {};
  // Program /opt/Quarn/bin/quarn with bundle /opt/Quarn checks /opt/Quarn/bin and then /opt/Quarn;
  // lstat refuses a link among the folders, and the walk also stops at the filesystem root.
  for (fs::path dir = program.parent_path(); ; dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_root_alone(st)) return refuse();
    if (dir == bundle || !dir.has_relative_path()) break;
  }
  return {};
}

Status ask_administrator(const fs::path& pkexec, const fs::path& program, const fs::path& archive,
                         const fs::path& bundle) {
  struct stat st {};
  // Only a missing pkexec is reported as such; any other stat error lets the run go ahead and fail
  // on its own.
  if (::stat(pkexec.c_str(), &st) != 0 && errno == ENOENT) return fail(kNoPkexec);
  sys::Command c;
  c.program = pkexec;
  c.args = {program.string(), kInstallFlag, archive.string(), bundle.string()};
  auto out = sys::run_to_end(std::move(c));
  // A failure here means pkexec could not be run at all.
  if (!out) return fail(kNoPkexec);
  if (out->status.success()) return {};
  // pkexec: 126 when the prompt was dismissed, 127 when not authorised.
  if (out->status.code && (*out->status.code == 126 || *out->status.code == 127)) return fail(kAuthFailed);
  // The install mode prints its error as its final line, so trailing line breaks are dropped and
  // only the last line is kept: "warning\nNo room\n" yields "No room".
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  if (!text.empty()) return fail(text);
  // Reached when the command failed and printed nothing; a missing exit code shows as -1.
  return fail("The administrator step could not replace the application (status " +
              std::to_string(out->status.code.value_or(-1)) + ")");
}

Status install_privileged(const fs::path& archive, const fs::path& bundle, const PrivilegedOptions& o) {
  // A relative path would depend on the working directory, which this function changes.
  if (!archive.is_absolute() || !bundle.is_absolute()) return fail("The install mode takes two absolute paths");
  std::error_code ec;
  // Equality with the canonical form refuses any path holding a link, "." or "..", and the bundle
  // must also be the one this program runs from.
  fs::path canonical = fs::canonical(bundle, ec);
  if (ec || canonical != bundle || bundle != o.own_bundle) {
    return fail("The administrator step replaces only the bundle it runs from");
  }
  fs::path parent = bundle.parent_path();
  std::string name = bundle.filename().string();
  // All later work in the parent goes through this descriptor, so renaming the parent meanwhile
  // does not redirect it.
  sys::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return fail("Could not open " + parent.string() + ": " + sys::error_text(errno));
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link named like the bundle fails here even when it points to a
  // folder.
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("The application bundle is not a folder");
  }

  remove_dead_stagings(parent_fd.get(), bundle);

  // Root's own folder beside the bundle: only root can enter it, whatever
  // becomes of its name.
  std::string staging_name;
  // mkdirat fails on an existing name, so a folder someone else made is never taken over; any
  // other error, or a collision after more than 100 retries, gives up.
  for (int tries = 0;; ++tries) {
    staging_name = temp_name(parent, bundle, "update").filename().string();
    if (::mkdirat(parent_fd.get(), staging_name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries > 100) return fail("Could not make a temporary folder: " + sys::error_text(errno));
  }
  // Anyone who can write the parent can swap the name between mkdirat and this open, so the opened
  // folder must be owned by the effective user with mode exactly 0700.
  sys::Fd staging_fd(::openat(parent_fd.get(), staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd.valid() || ::fstat(staging_fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return fail("Could not make a temporary folder: it was replaced");
  }
  Staging staging(parent_fd.get(), staging_name, std::move(staging_fd));
  // From here relative paths resolve in root's folder, chosen by its descriptor rather than by its
  // name.
  if (::fchdir(staging.fd()) != 0) return fail("Could not enter a temporary folder: " + sys::error_text(errno));

  // From here on every path is relative to root's folder.
  sys::Fd copy(::openat(staging.fd(), kArchiveCopy, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // O_EXCL with mode 0600 guarantees a fresh file only its owner can read.
  if (!copy.valid()) return fail("Could not save the update: " + sys::error_text(errno));
  // The archive is copied before anything is checked, so verifying and unpacking read the same
  // bytes.
  if (auto c = copy_capped(archive, copy.get(), o.max_archive, "update"); !c) return c;
  // The signature is read once through the user's path and then held only in memory.
  auto sig_text = read_capped(archive.string() + ".minisig", kMaxSignature, "update's signature");
  if (!sig_text) return fail(sig_text.error());
  if (auto v = verify_release(*sig_text, copy.get(), o); !v) return v;

  // Unpacks from the verified copy into the staging folder.
  if (auto x = extract_bundle(copy.get(), ".", o.extract); !x) return x;
  // The copy is closed and unlinked before the exchange, so it is not part of what is handed to
  // root.
  copy.reset();
  ::unlink(kArchiveCopy);
  // Done before the exchange, so the tree already belongs to root when it first appears under the
  // bundle's name.
  if (auto g = give_to_root(kBundleName); !g) return fail("Could not give the update to root: " + g.error());
  // Flushes the filesystem holding the staging folder, so the new tree is on disk before it takes
  // the bundle's place.
  if (::syncfs(staging.fd()) != 0) return fail("Could not save the update: " + sys::error_text(errno));

  // RENAME_EXCHANGE swaps both names at once: the new tree takes the bundle's name in the parent
  // and the old bundle moves into the staging folder as kBundleName, so the bundle's name is never
  // missing.
  if (::renameat2(staging.fd(), kBundleName, parent_fd.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    return fail("Could not put the update in place: " + sys::error_text(errno));
  }
  return {};  // `staging` removes the old bundle, now inside it
}

int install_main(const std::vector<std::string>& args, const PrivilegedOptions& options) {
  // Any number of arguments other than two fails before anything is touched.
  Status st = args.size() == 2 ? install_privileged(args[0], args[1], options)
                               : fail("The install mode takes an archive and a bundle");
  if (!st) {
    // Printed on standard output and flushed before returning, so ask_administrator finds it as
    // the last line.
    std::printf("%s\n", st.error().c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

}  // namespace quarn::updater
