// Child processes: streams, working directory, groups and sessions,
// environment, waiting, killing and reaping, with real programs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/process.hpp"
#include "sys/system.hpp"
#include "support/support.hpp"

namespace quarn::sys {
namespace {

using namespace std::chrono_literals;
using quarn::testing::poll_until;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// Builds a Command running the script through /bin/sh -c; any args pushed after the script reach
// the shell as $0, $1 and so on.
Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Runs to the end, returning standard output.
std::string output_of(Command c) {
  // Only standard output is piped. The whole output is read before the wait, so the child cannot
  // stay stuck writing into a full pipe while this process waits for it.
  c.out = Stdio::piped();
  auto child = spawn(std::move(c));
  EXPECT_TRUE(child.has_value()) << child.error();
  // On a failed spawn the expectation above has already recorded the error, and the empty text
  // also fails the caller's comparison.
  if (!child) return {};
  Fd out = std::move(child->stdout_pipe());
  std::string text = read_all(out.get());
  EXPECT_TRUE(child->wait().has_value());
  return text;
}

// Whether a pid is still in the process table, zombies included: a reaped
// child is gone, an unreaped one is not.
bool in_process_table(pid_t pid) { return process_exists(static_cast<std::uint32_t>(pid)); }

TEST(Spawn, PipesAllThreeStreams) {
  // The script blocks in read until a line arrives, then writes to both outputs and exits with 7,
  // so the test checks each stream and the exit code.
  Command c = sh("read line; echo \"got $line\"; echo oops >&2; exit 7");
  c.in = Stdio::piped();
  c.out = Stdio::piped();
  c.err = Stdio::piped();
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child) << child.error();
  {
    // Scoped so the write end closes as soon as the line is written, and this process does not
    // keep the child's input open.
    Fd in = std::move(child->stdin_pipe());
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  }
  Fd out = std::move(child->stdout_pipe());
  Fd err = std::move(child->stderr_pipe());
  // Output is drained fully before errors are read. The child's error text is only a few bytes,
  // far below a pipe's capacity, so it never blocks.
  EXPECT_EQ(read_all(out.get()), "got hello\n");
  EXPECT_EQ(read_all(err.get()), "oops\n");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE(st->success());
  EXPECT_TRUE(child->reaped());
  // Waiting again gives the same status.
  EXPECT_EQ(child->wait()->code, 7);
}

TEST(Spawn, NullFilesAndWorkingDirectory) {
  TempDir tmp;
  // O_APPEND keeps both output streams from overwriting each other in the shared file. O_CLOEXEC
  // means the file reaches the child only through the redirection, not by inheritance.
  int fd = ::open((tmp / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Fd file(fd);
  // pwd shows the working directory was applied. readlink shows standard input is /dev/null. cat
  // reads that empty input and prints nothing.
  Command c = sh("pwd; readlink /proc/self/fd/0; cat; echo err >&2");
  c.cwd = tmp.path();
  c.in = Stdio::null();
  c.out = Stdio::to_fd(file.get());
  c.err = Stdio::to_fd(file.get());
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(testing::read_file(tmp / "out.txt"), tmp.path().string() + "\n/dev/null\nerr\n");
}

// A log descriptor that happens to be 0 (this process's standard input was
// closed when the log was opened) still reaches the child's output streams,
// though the child's standard input is redirected first.
TEST(Spawn, GivenDescriptorAmongTheStandardOnesIsMovedFirst) {
  TempDir tmp;
  Fd log(::open((tmp / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  // Keeps this process's standard input at descriptor 3 or above so it can be put back after the
  // spawn.
  Fd saved_stdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved_stdin);
  // Descriptor 0 is now the log, which is the case under test.
  ASSERT_EQ(::dup2(log.get(), 0), 0);

  Command c = sh("echo out; echo err >&2; readlink /proc/self/fd/0");
  c.in = Stdio::null();
  // Both outputs name descriptor 0, the same slot the child's input is redirected into. If input
  // were set up first, the log would be lost and both outputs would land on /dev/null.
  c.out = Stdio::to_fd(0);
  c.err = Stdio::to_fd(0);
  auto child = spawn(std::move(c));
  ::dup2(saved_stdin.get(), 0);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(testing::read_file(tmp / "log"), "out\nerr\n/dev/null\n");
}

TEST(Spawn, VariablesCanBeRemoved) {
  ScopedEnv keep("QUARN_TEST_KEEP", "kept");
  ScopedEnv gone("QUARN_TEST_GONE", "here");
  // ${VAR-unset} prints "unset" only when the variable is missing, not when it is empty, so a
  // removal is told apart from an empty value.
  Command c = sh("echo \"$QUARN_TEST_KEEP|${QUARN_TEST_GONE-unset}|$QUARN_TEST_NEW\"");
  c.env = {{"QUARN_TEST_NEW", "new"}};
  // Naming a variable that was never set is not an error, because output_of expects the spawn to
  // succeed.
  c.env_remove = {"QUARN_TEST_GONE", "QUARN_TEST_NOT_THERE"};
  EXPECT_EQ(output_of(std::move(c)), "kept|unset|new\n");
}

TEST(RunToEnd, StatusAndBothStreams) {
  auto ran = run_to_end(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code, 3);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
}

TEST(Spawn, OnlyTheStandardStreamsCrossOver) {
  // A descriptor without close-on-exec, as another library might leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Command c = sh("ls /proc/self/fd");
  c.in = Stdio::null();
  std::string fds = output_of(std::move(c));
  ::close(leaky);
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(Spawn, GroupSessionArgv0AndEnvironment) {
  ScopedEnv keep("QUARN_TEST_KEEP", "kept");
  ScopedEnv over("QUARN_TEST_OVER", "old");
  auto ids = [](Group g) {
    // $$ is the shell's own pid, and ps reports its process group and session ids.
    Command c = sh("echo $$ $(ps -o pgid= -p $$) $(ps -o sid= -p $$)");
    c.group = g;
    std::istringstream in(output_of(std::move(c)));
    long pid, pgid, sid;
    in >> pid >> pgid >> sid;
    return std::tuple(pid, pgid, sid);
  };
  auto [p1, g1, s1] = ids(Group::Inherit);
  EXPECT_EQ(g1, ::getpgrp());
  EXPECT_EQ(s1, ::getsid(0));
  auto [p2, g2, s2] = ids(Group::NewGroup);
  // NewGroup makes the child lead its own group while it stays in this session.
  EXPECT_EQ(g2, p2);
  EXPECT_EQ(s2, ::getsid(0));
  auto [p3, g3, s3] = ids(Group::NewSession);
  EXPECT_EQ(g3, p3);
  EXPECT_EQ(s3, p3);

  // $0 and $1 come from the args after the -c script.
  Command c = sh("echo \"$0|$1|$QUARN_TEST_KEEP|$QUARN_TEST_OVER|$QUARN_TEST_NEW\"");
  c.args.push_back("zero");
  c.args.push_back("one");
  // An inherited value is overridden, and a value containing '=' comes through whole.
  c.env = {{"QUARN_TEST_OVER", "new"}, {"QUARN_TEST_NEW", "a=b"}};
  EXPECT_EQ(output_of(std::move(c)), "zero|one|kept|new|a=b\n");

  Command named;
  named.program = "/bin/sh";
  // arg0 changes only argv[0], and /bin/sh is still what runs. /proc cmdline separates arguments
  // with NUL bytes, which tr turns into spaces, hence the trailing space.
  named.arg0 = "quarn-holder";
  named.args = {"-c", "cat /proc/$$/cmdline | tr '\\0' ' '"};
  EXPECT_EQ(output_of(std::move(named)), "quarn-holder -c cat /proc/$$/cmdline | tr '\\0' ' ' ");

  Command path_lookup;
  // A program name without a slash is looked up through PATH.
  path_lookup.program = "echo";
  path_lookup.args = {"found"};
  EXPECT_EQ(output_of(std::move(path_lookup)), "found\n");
}

// The failing exec or chdir is reported by spawn itself as the system's message. It does not show
// up as a child exit status.
TEST(Spawn, FailuresAreTheSystemsText) {
  Command missing;
  missing.program = "/nonexistent/program";
  auto r = spawn(std::move(missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");

  TempDir tmp;
  testing::write_file(tmp / "script", "#!/bin/sh\necho hi\n");  // not executable
  Command noexec;
  noexec.program = tmp / "script";
  r = spawn(std::move(noexec));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied");

  Command badcwd = sh("true");
  badcwd.cwd = tmp / "missing";
  r = spawn(std::move(badcwd));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Child, TryWaitWaitForAndKill) {
  // read x blocks for as long as the input pipe stays open, which keeps the child running.
  Command c = sh("read x");
  c.in = Stdio::piped();
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child) << child.error();
  // The outer result reports a wait error, and the inner value stays empty while the child is
  // still running.
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
  st = child->wait_for(30ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st) << "still reading its input";

  ASSERT_TRUE(child->kill(SIGTERM));
  st = child->wait_for(10s);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st);
  // A child killed by a signal reports that signal and no exit code.
  EXPECT_EQ((*st)->signal, SIGTERM);
  EXPECT_FALSE((*st)->code);
  EXPECT_TRUE(child->kill(SIGTERM)) << "killing a reaped child does nothing";

  // Exit noticed through wait_for well before its limit.
  Command quick = sh("exit 0");
  auto q = spawn(std::move(quick));
  ASSERT_TRUE(q);
  auto begin = std::chrono::steady_clock::now();
  st = q->wait_for(60s);
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->success());
  // The bound is loose. It only shows that wait_for returns when the child exits, not when its 60s
  // limit runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST(Child, DroppingAnUnreapedChildKillsAndReapsIt) {
  pid_t pid;
  {
    Command c = sh("read x");
    c.in = Stdio::piped();
    auto child = spawn(std::move(c));
    ASSERT_TRUE(child);
    pid = child->pid();
    // Moving out leaves pid 0 in the source, so only moved owns the process.
    Child moved = std::move(*child);
    EXPECT_EQ(child->pid(), 0);
    EXPECT_TRUE(in_process_table(pid));
  }
  // Leaving the scope destroys moved, and since even zombies count, the pid being gone shows the
  // child was both killed and reaped.
  EXPECT_FALSE(in_process_table(pid));
}

TEST(ReapDetached, TheThreadReapsTheChildWhenItExits) {
  Command c = sh("read x");
  c.in = Stdio::piped();
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  // The input pipe is taken before the hand-off, so this test, not the reaper, decides when input
  // ends.
  Fd in = std::move(child->stdin_pipe());
  reap_detached(std::move(*child));
  // Still running: the reaper does not stop it.
  EXPECT_FALSE(poll_until([&] { return !in_process_table(pid); }, 200ms));
  in.reset();  // end of input: the child exits, and is reaped
  EXPECT_TRUE(poll_until([&] { return !in_process_table(pid); }, 10s));
}

}  // namespace
}  // namespace quarn::sys
