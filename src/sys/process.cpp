/*
 * Starts children with posix_spawn, owns each one through Child until it is reaped, and follows
 * other processes through pidfds. spawn turns each requested stream into a file action onto 0..2,
 * closes every descriptor above, and opens a pidfd for the new pid. wait, try_wait and wait_for
 * all end in finish, which stores the status; from then on they return that status again and kill
 * does nothing. A Child that is dropped or overwritten while unreaped is killed and waited for,
 * and reap_detached lets a child outlive its owner.
 */
#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <set>
#include <string_view>
#include <thread>

extern char** environ;

namespace quarn::sys {

namespace {

// A raw syscall; where the headers lack the number it fails with ENOSYS, which Child::kill answers
// by signalling by pid.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Keeps descriptors we create away from 0..2, where a dup2 for another
// stream could overwrite them before they are used.
Result<Fd> above_std(Fd fd) {
  // A descriptor above 2 is returned unchanged. Otherwise a close-on-exec copy at the lowest free
  // number from 3 takes its place, e.g. a pipe end that got 1 because stdout was closed.
  if (fd.get() > 2) return fd;
  int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (d < 0) return fail(error_text(errno));
  return Fd(d);
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// An unreaped child is killed and waited for so no zombie remains; an empty or already reaped one
// is left alone.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    (void)kill(SIGKILL);
    (void)wait();
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Whatever this object still owned is killed and reaped first, as in the destructor.
    if (pid_ > 0 && !status_) {
      (void)kill(SIGKILL);
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Only a normal exit or a terminating signal is recorded. The pidfd is dropped because the reaped
// pid may now be reused.
void Child::finish(int wait_status) {
  ExitStatus st;
  if (WIFEXITED(wait_status)) {
    st.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    st.signal = WTERMSIG(wait_status);
  }
  status_ = st;
  pidfd_.reset();
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail("no child process");
  if (status_) return *status_;
  int st = 0;
  // Retries on EINTR only; any other failure, such as ECHILD when the pid was reaped elsewhere,
  // leaves status_ empty.
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return fail(error_text(errno));
  }
  finish(st);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return fail("no child process");
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  finish(st);
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return fail("no child process");
  if (status_) return status_;
  // Loops: try_wait, then sleeps on the pidfd or in steps of at most 10 ms until the deadline.
  // E.g. 25 ms without a pidfd sleeps 10, 10 and 5 ms, then makes one last try_wait and returns
  // nullopt.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto r = try_wait();
    if (!r || *r) return r;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    if (pidfd_) {
      // The pidfd turns readable when the child exits.
      struct pollfd p{pidfd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return fail(error_text(errno));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Status Child::kill(int sig) {
  if (pid_ <= 0) return fail("no child process");
  if (status_) return {};
  // Falls back to kill by pid when the kernel lacks pidfd_send_signal.
  int r = pidfd_ ? pidfd_send_signal(pidfd_.get(), sig) : ::kill(pid_, sig);
  if (r != 0 && pidfd_ && errno == ENOSYS) r = ::kill(pid_, sig);
  // ESRCH: it has exited already and waits to be reaped.
  if (r != 0 && errno != ESRCH) return fail(error_text(errno));
  return {};
}

Result<Fd> open_pidfd(pid_t pid) {
  int fd = pidfd_open(pid);
  if (fd < 0) return fail(error_text(errno));
  return Fd(fd);  // pidfds are close-on-exec from birth
}

bool is_pidfd(int fd) {
  char target[64];
  // readlink does not terminate the text, so its length n bounds the comparison; 63 bytes are
  // enough for the pidfd name.
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  return std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[pidfd]";
}

bool pidfd_ended(int pidfd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p{pidfd, POLLIN, 0};
    // The remaining time is clamped at 0, so a passed deadline still polls once without waiting.
    // EINTR recomputes the time, and any other error reports not ended.
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Status pidfd_kill(int pidfd, int sig) {
  // ESRCH means the process is gone already, which counts as success.
  if (pidfd_send_signal(pidfd, sig) != 0 && errno != ESRCH) return fail(error_text(errno));
  return {};
}

Result<Child> spawn(Command command) {
  SpawnSetup s;
  Child child;
  // This process's child-side ends; closed here once the spawn is done.
  Fd child_ends[3];
  const Stdio* streams[3] = {&command.in, &command.out, &command.err};
  Fd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};

  for (int target = 0; target < 3; ++target) {
    const Stdio& io = *streams[target];
    switch (io.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Kind::Pipe: {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        auto r = above_std(std::move(p->read));
        auto w = above_std(std::move(p->write));
        if (!r) return fail(r.error());
        if (!w) return fail(w.error());
        // The child reads stdin, so it gets the read end and this process keeps the write end; for
        // 1 and 2 it is the other way round.
        if (target == 0) {
          child_ends[target] = std::move(*r);
          *parent_ends[target] = std::move(*w);
        } else {
          child_ends[target] = std::move(*w);
          *parent_ends[target] = std::move(*r);
        }
        // The dup2 action clears close-on-exec on the target, so the program receives 0..2 while
        // the copy itself is closed in the child by closefrom below.
        posix_spawn_file_actions_adddup2(&s.actions, child_ends[target].get(), target);
        break;
      }
      case Stdio::Kind::Fd: {
        if (io.fd < 0) return fail(error_text(EBADF));
        // Always a copy above 2, like the pipes: a borrowed 0, 1 or 2 would
        // be overwritten by the redirection of a lower stream before its own
        // dup2 ran, and a dup2 onto itself would leave it close-on-exec.
        int copy = ::fcntl(io.fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return fail(error_text(errno));
        child_ends[target] = Fd(copy);
        posix_spawn_file_actions_adddup2(&s.actions, copy, target);
        break;
      }
    }
  }
  if (command.cwd) {
    posix_spawn_file_actions_addchdir_np(&s.actions, command.cwd->c_str());
  }
  // Only the three streams cross over, whatever other threads have open.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // The signal mask is emptied and every catchable signal is reset to default, so a signal this
  // process blocks or ignores is not passed on. SIGKILL and SIGSTOP cannot be changed.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&s.attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (command.group == Group::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&s.attr, 0);
  } else if (command.group == Group::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::string program = command.program.string();
  // The strings stay alive in argv_store until the spawn; argv and envp only point into them and
  // end with a null pointer.
  std::vector<std::string> argv_store;
  argv_store.push_back(command.arg0 ? *command.arg0 : program);
  for (auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!command.env.empty() || !command.env_remove.empty()) {
    // The map keeps the first value of a repeated name, so {A=1, A=2} gives A=1. A name in both
    // env and env_remove is set, not removed.
    std::map<std::string, std::string> extra(command.env.begin(), command.env.end());
    std::set<std::string> removed(command.env_remove.begin(), command.env_remove.end());
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (extra.count(name) || removed.count(name)) continue;
      env_store.emplace_back(entry);
    }
    for (auto& [k, v] : extra) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), env)
               : posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), env);
  // posix_spawn returns its error number instead of setting errno, so rc gives the text.
  if (rc != 0) return fail(error_text(rc));
  child.pid_ = pid;
  // A pidfd failure is not an error: without a pidfd, kill signals by pid and wait_for sleeps
  // instead of polling.
  int pfd = pidfd_open(pid);
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_.reset(pfd);
  }
  return child;
}

Result<Output> run_to_end(Command command) {
  command.in = Stdio::null();
  command.out = Stdio::piped();
  command.err = Stdio::piped();
  auto child = spawn(std::move(command));
  if (!child) return fail(child.error());

  // Both streams at once: a child that fills one pipe while we wait on the
  // other would never finish.
  Output result;
  // poll watches both pipes and skips an entry once it is set to -1. A read of 0 (end of stream or
  // hang-up), or a failed read, closes that stream.
  std::array<pollfd, 2> fds{pollfd{child->stdout_pipe().get(), POLLIN, 0},
                            pollfd{child->stderr_pipe().get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    // A poll failure other than EINTR stops the reading; what was read is kept and the child is
    // still waited for.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  // With both ends closed before waiting, a child still writing after a poll failure gets a broken
  // pipe instead of blocking on a full one.
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();

  auto status = child->wait();
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

void reap_detached(Child child) {
  // Empty or already reaped: there is nothing to wait for.
  if (child.pid_ <= 0 || child.status_) return;
  // Placed on the heap so the detached thread owns it; deleting it after the wait closes its
  // remaining pipe ends.
  auto* owned = new Child(std::move(child));
  try {
    std::thread([owned] {
      (void)owned->wait();
      delete owned;
    }).detach();
  } catch (...) {
    // No thread to wait with: leave the child running rather than kill it.
    owned->pid_ = 0;
    delete owned;
  }
}

std::vector<pid_t> child_pids() {
  namespace fs = std::filesystem;
  // A set keeps each pid once and returns the pids in ascending order.
  std::set<pid_t> out;
  auto number = [](std::string_view text) -> pid_t {
    pid_t n = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    return err == std::errc() && end == text.data() + text.size() ? n : 0;
  };
  std::error_code ec;
  bool listed = false;
  // listed turns true once any task's children file opens; /proc is scanned only when none does.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    if (!in) continue;
    listed = true;
    std::string word;
    while (in >> word) {
      if (pid_t pid = number(word); pid > 0) out.insert(pid);
    }
  }
  if (!listed) {
    // Without the children files: every process whose parent is this one.
    pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      pid_t pid = number(entry.path().filename().string());
      if (pid <= 0) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // For example, "123 (a) b) S 45 ..." parses after the last ')' as state S and ppid 45.
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      if (rest >> state >> ppid && number(ppid) == self) out.insert(pid);
    }
  }
  return {out.begin(), out.end()};
}

std::size_t reap_inherited_children() {
  auto pids = child_pids();
  // Each pid gets its own blocking waitpid on a detached thread; a failure to start the thread is
  // ignored.
  for (pid_t pid : pids) {
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to wait with: the child stays unreaped, as before.
    }
  }
  // The count is of the children found, not of those reaped.
  return pids.size();
}

}  // namespace quarn::sys
