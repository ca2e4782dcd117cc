#pragma once
// Starting child processes and waiting for them.
//
// A `Child` owns one started process until it has been reaped: every child
// is waited for, either by its owner (`wait`, `try_wait`, `wait_for`) or by
// a reaper thread (`reap_detached`). Dropping a `Child` that was not reaped
// kills it (SIGKILL) and waits, so nothing is left as a zombie; hand a child
// that must outlive its owner to `reap_detached` instead.
//
// Children are started with posix_spawn: no fork of this (threaded) process,
// and an executable that cannot be run is reported as the spawn's own error.
// A child receives only the three standard streams its command names; every
// other descriptor of this process stays behind.
//
// `spawn` may be called from any thread. A `Child` is used by one thread at
// a time (move it to hand it over); it holds no lock.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/fd.hpp"
#include "util/result.hpp"

namespace quarn::sys {

// How one standard stream of a child is connected.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd only: borrowed, must stay open until spawn returns

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null, -1}; }
  // A new pipe; this process's end is found in the `Child`.
  static Stdio piped() { return {Kind::Pipe, -1}; }
  // The child gets a copy of `fd` (the caller keeps and closes its own).
  // Any descriptor works, 0, 1 and 2 included.
  static Stdio to_fd(int fd) { return {Kind::Fd, fd}; }
};

// Where the child stands towards this process's group and session.
enum class Group {
  Inherit,     // this process's group and session
  NewGroup,    // a process group of its own (signals to ours miss it)
  NewSession,  // a session of its own (no controlling terminal either)
};

struct Command {
  // Executed as given when it holds a "/"; otherwise looked up in PATH.
  std::filesystem::path program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; the program path when not set.
  std::optional<std::string> arg0;
  // Working directory of the child; this process's when not set.
  std::optional<std::filesystem::path> cwd;
  // Variables set on top of this process's environment (read at spawn time).
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of this process's environment the child does not get.
  std::vector<std::string> env_remove;
  Stdio in, out, err;
  Group group = Group::Inherit;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exit code, when it exited normally
  std::optional<int> signal;  // the signal that ended it, otherwise
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // 0 for an empty Child.
  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ <= 0 || status_.has_value(); }
  // The status, once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // This process's ends of the pipes asked for with Stdio::piped(); invalid
  // otherwise. Take them (std::move) to hand them to reader threads.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Blocks until the child exits and reaps it. Returns the status again
  // when already reaped.
  Result<ExitStatus> wait();
  // Reaps the child if it has exited; nullopt while it runs. Never blocks.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks at most `limit` (pidfd + poll) for the child to exit, then as
  // try_wait. nullopt when it still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Sends `sig` (through the pidfd when there is one, so a recycled pid is
  // never hit). Succeeds without effect once the child is reaped.
  Status kill(int sig = SIGKILL);

 private:
  friend Result<Child> spawn(Command command);
  friend void reap_detached(Child child);
  void finish(int wait_status);

  pid_t pid_ = 0;
  Fd pidfd_;
  Fd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// Starts `command`. Fails with the operating system's text when the program
// cannot be started (missing, not executable, bad working directory).
// Blocks only for the spawn itself.
Result<Child> spawn(Command command);

// What a finished command left behind.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `command` to its end with standard input from the null device and
// both output streams captured (its own `in`, `out` and `err` are replaced).
// Reads both streams at once, so a child that fills one pipe never stalls.
// Blocks until the child exits and both streams are closed; no time limit.
// Fails with the system's text when the program cannot be started.
Result<Output> run_to_end(Command command);

// Following a process that is not this process's child, through a pidfd: a
// recycled pid is never mistaken for it, and its end shows even while it
// waits, unreaped, for a parent that does not look.

// A pidfd on `pid` (this process's own with getpid()), close-on-exec.
Result<Fd> open_pidfd(pid_t pid);
// Whether `fd` is a pidfd.
bool is_pidfd(int fd);
// Blocks at most `limit` for the process of `pidfd` to end; true once it has.
bool pidfd_ended(int pidfd, std::chrono::milliseconds limit);
// Sends `sig` to the process of `pidfd`; succeeds when it has ended already.
Status pidfd_kill(int pidfd, int sig);

// Hands `child` to a thread of its own that waits for it to exit and then
// closes whatever descriptors of it remain. The exit status is discarded.
// The thread is detached and ends with the child; the child is never
// signalled, so it keeps running when this process ends first.
void reap_detached(Child child);

// The children this process has at the moment: those of every thread of it
// (/proc/self/task/*/children, or a scan of /proc where that file is
// missing).
std::vector<pid_t> child_pids();

// Waits, each on a thread of its own, for the children this process already
// has when it starts: the ones a program that ran before an exec in this same
// process started and would have reaped itself. Nothing else may wait for
// them, so call it first thing in main, before this program starts children
// of its own. Returns how many there were.
std::size_t reap_inherited_children();

}  // namespace quarn::sys
