/*
 * Reads /proc and probes flock to find who else uses a program or a lock file; the two functions
 * keep no state and need no call order.
 */
#include "sys/holders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "sys/fd.hpp"

namespace quarn::sys {

namespace fs = std::filesystem;

std::vector<pid_t> processes_running(const fs::path& program) {
  std::vector<pid_t> out;
  struct stat want{};
  if (::stat(program.c_str(), &want) != 0) return out;
  pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only entries whose whole name parses as a positive number are processes, and this process
    // itself is left out.
    if (err != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == self) continue;
    struct stat st{};
    // The link names the image even when its path was removed or replaced.
    if (::stat((entry.path() / "exe").c_str(), &st) != 0) continue;
    if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) out.push_back(pid);
  }
  return out;
}

bool lock_held(const fs::path& lock_file) {
  // Non-blocking: a FIFO planted at the path must not hold the caller.
  Fd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st{};
  // A symbolic link, a missing file, or anything other than a regular file reads as not held.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int r;
  do r = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  while (r != 0 && errno == EINTR);
  // EWOULDBLOCK means a conflicting lock exists; any other failure counts as not held.
  if (r != 0) return errno == EWOULDBLOCK;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

}  // namespace quarn::sys
