// Application mode: the daemon runs as this process's child, so that it
// outlives the desktop application. The loop is single-threaded: a signalfd
// for the forwarded signals and the quit request, a pidfd for the daemon's
// exit, and poll.

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent.hpp"
#include "self.hpp"

extern char** environ;

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// How long a daemon has, after the quit request's SIGTERM, before SIGKILL.
constexpr auto kill_grace = std::chrono::seconds(10);
// The path buffers of the runtime's node and daemon script.
constexpr size_t path_buffer = 1024;
// Polling step when the daemon's exit cannot be watched through a pidfd.
constexpr int fallback_ms = 250;

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "quarn-agent: %s\n", message);
  std::exit(1);
}

struct App {
  pid_t child = 0;
  bool quitting = false;
  bool kill_pending = false;
  Clock::time_point kill_at{};

  // Reaps the daemon when it has ended; then the agent ends too: with 0
  // when it was asked to quit, otherwise with the daemon's status.
  void check_exit() {
    if (child <= 0) return;
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r != child) return;
    child = 0;
    std::exit(quitting ? 0 : exit_status_of(status));
  }

  // The quit request (the session ending): the daemon gets SIGTERM, then
  // SIGKILL if it is still there 10 seconds later.
  void should_terminate() {
    if (child <= 0) std::exit(0);
    quitting = true;
    kill(child, SIGTERM);
    if (!kill_pending) {
      kill_pending = true;
      kill_at = Clock::now() + kill_grace;
    }
  }

  void on_signal(int sig) {
    if (sig == SIGHUP) {
      should_terminate();
    } else if (child >= 1) {
      kill(child, sig);
    }
  }
};

}  // namespace

void run_application() {
  // The runtime directory: four components above the resolved executable
  // (quarn-agent, MacOS, Contents, Quarn Agent.app).
  auto exe = image_path();
  char resolved[PATH_MAX];
  std::optional<std::string> runtime;
  if (exe && realpath(exe->c_str(), resolved)) runtime = strip_components(resolved, 4);
  if (!runtime) fail("isn't inside a Quarn runtime");

  char node[path_buffer];
  char cli[path_buffer];
  int n1 = std::snprintf(node, sizeof node, "%s/node", runtime->c_str());
  int n2 = std::snprintf(cli, sizeof cli, "%s/quarn/cli.mjs", runtime->c_str());
  if (n1 < 0 || n2 < 0 || static_cast<size_t>(n1) >= sizeof node || static_cast<size_t>(n2) >= sizeof cli) {
    fail("the runtime path is too long");
  }

  // The daemon's status is collected here: a SIGCHLD left ignored by whoever
  // started the agent would have the kernel discard it.
  signal(SIGCHLD, SIG_DFL);

  // SIGTERM and SIGINT are passed on; SIGHUP is the quit request. All three
  // are taken from the signalfd instead of being delivered.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  int sfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char start[] = "start";
  char* argv[] = {node, cli, start, nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, node, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "quarn-agent: can't start %s: %s\n", node, std::strerror(err));
    std::exit(1);
  }

  App app;
  app.child = pid;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  for (;;) {
    app.check_exit();

    int timeout = pidfd >= 0 ? -1 : fallback_ms;
    if (app.kill_pending) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(app.kill_at - Clock::now()).count();
      left = std::max<long long>(left, 0);
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = poll(fds, pidfd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      if (pidfd >= 0) close(pidfd);
      pidfd = -1;  // go on polling the daemon's exit every 250 ms
      continue;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info;
      while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        app.on_signal(static_cast<int>(info.ssi_signo));
      }
    }
    if (app.kill_pending && Clock::now() >= app.kill_at) {
      app.kill_pending = false;
      if (app.child >= 1) kill(app.child, SIGKILL);
    }
  }
}

}  // namespace agent
