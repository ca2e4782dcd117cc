// Keep mode: the launcher ("--keep"), run by the daemon, starts the keeper
// ("--kept") in a session of its own; the keeper starts the holder, reports
// its pid through a pipe and then waits for it.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "agent.hpp"
#include "self.hpp"

extern char** environ;

namespace agent {
namespace {

// Spawn attributes shared by the keeper and the holder: an empty signal
// mask and every signal at its default action.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool new_session) {
    posix_spawnattr_init(&attr_);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Child descriptors: 0 from /dev/null, 2 appending to LOG (created 0600),
// 1 from `out` (or a copy of 2 when `out` is -1); every other descriptor
// is closed.
class SpawnFiles {
 public:
  SpawnFiles(const std::string& log, int out) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions_, out >= 0 ? out : 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Moves a descriptor above the standard three, so that setting up a child's
// 0, 1 and 2 cannot overwrite it.
int above_standard(int fd) {
  if (fd >= 3) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

int poll_interval_ms(const char* value) {
  constexpr int fallback = 10000;
  if (!value || !*value) return fallback;
  long long ms = 0;
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    ms = std::min<long long>(ms * 10 + (*p - '0'), INT_MAX);
  }
  return ms > 0 ? static_cast<int>(ms) : fallback;
}

int run_launcher(char** argv, const Holder& holder) {
  auto exe = image_path();
  if (!exe) {
    std::fprintf(stderr, "quarn-agent: can't find itself\n");
    return 1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("quarn-agent: pipe");
    return 1;
  }
  int read_end = above_standard(fds[0]);
  int write_end = above_standard(fds[1]);

  std::vector<std::string> args{*exe, "--kept"};
  for (char** a = argv + 2; *a; ++a) args.emplace_back(*a);
  auto cargs = c_argv(args);
  SpawnAttr attr(true);
  SpawnFiles files(holder.log, write_end);
  pid_t keeper = 0;
  int err = posix_spawn(&keeper, exe->c_str(), files.get(), attr.get(), cargs.data(), environ);
  if (write_end >= 0) close(write_end);
  if (err != 0) {
    std::fprintf(stderr, "quarn-agent: can't start the keeper: %s\n", std::strerror(err));
    return 1;
  }

  // The keeper writes the holder's pid and a line feed, then lets go of the
  // pipe; a keeper that fails writes nothing.
  char buf[32] = {};
  size_t got = 0;
  while (got < 31) {
    ssize_t n = read(read_end, buf + got, 31 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(read_end);
  long pid = std::strtol(buf, nullptr, 10);
  if (pid > 0) {
    std::printf("%ld", pid);
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "quarn-agent: the holder didn't start (see %s)\n", holder.log.c_str());
  return 1;
}

int run_keeper(const Holder& holder) {
  std::vector<std::string> args{holder.name};
  args.insert(args.end(), holder.args.begin(), holder.args.end());
  auto cargs = c_argv(args);
  SpawnAttr attr(false);
  SpawnFiles files(holder.log, -1);
  pid_t pid = 0;
  int err = posix_spawn(&pid, holder.program.c_str(), files.get(), attr.get(), cargs.data(), environ);
  if (err != 0) {
    std::fprintf(stderr, "quarn-agent: can't start %s: %s\n", holder.program.c_str(), std::strerror(err));
    return 1;
  }

  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    if (null != 1) close(null);
  } else {
    close(1);
  }

  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  return wait_for_holder(pid, holder);
}

int run_resumed_keeper(const std::string& pid_text, const Holder& holder) {
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(pid_text.c_str(), &end, 10);
  // Not a pid of a child of ours: there is nothing to wait for.
  if (errno != 0 || end == pid_text.c_str() || *end != '\0' || pid <= 0 || pid > INT_MAX) return 1;
  return wait_for_holder(static_cast<pid_t>(pid), holder);
}

}  // namespace agent
