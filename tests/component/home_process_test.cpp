// Recognising daemons among real processes, through the real "/bin/ps".
// Each process is a shell waiting on its input, started under a command
// line made to look like a daemon, a holder, a keeper or the application.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/home.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A process that waits on its input until the test ends (the Child kills
// and reaps it). `words` follow a `sh -c 'read x' $0` prefix, so they show
// in its command line unchanged.
sys::Child lookalike(const fs::path& program, std::optional<std::string> arg0,
                     std::vector<std::string> words) {
  sys::Command c;
  c.program = program;
  c.arg0 = std::move(arg0);
  c.args = {"-c", "read x", "sh"};
  c.args.insert(c.args.end(), words.begin(), words.end());
  c.in = sys::Stdio::piped();
  auto child = sys::spawn(std::move(c));
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : sys::Child();
}

TEST(PidIsQuarn, RealProcesses) {
  TempDir tmp;
  // A copy of a harmless program under the name "node", beside a runtime's
  // quarn/cli.mjs.
  fs::path node = tmp / "runtime/node";
  fs::path cli = (tmp / "runtime/quarn/cli.mjs").string();
  fs::create_directories(cli.parent_path());
  fs::copy_file("/bin/sh", node);
  testing::write_file(cli, "");

  struct Case {
    const char* what;
    fs::path program;
    std::optional<std::string> arg0;
    std::vector<std::string> words;
    bool ours;
  };
  const std::string app_exe = (tmp / "Quarn.app/Contents/MacOS/quarn-desktop").string();
  const std::string agent_exe = (tmp / "runtime/Quarn Agent.app/Contents/MacOS/quarn-agent").string();
  const Case cases[] = {
      {"daemon", node, std::nullopt, {cli.string(), "start", "--port", "0"}, true},
      {"daemon via bin/quarn", "/bin/sh", "/bin/sh", {(tmp / ".quarn/bin/quarn").string(), "start"}, true},
      {"cli without start", node, std::nullopt, {cli.string(), "status"}, false},
      {"daemon in keep mode", node, std::nullopt, {cli.string(), "start", "--kept"}, false},
      {"keeper", "/bin/sh", agent_exe, {"--kept"}, false},
      {"holder", "/bin/sh", "quarn-holder", {cli.string(), "start"}, false},
      {"desktop application", "/bin/sh", app_exe, {cli.string(), "start"}, false},
  };
  std::vector<sys::Child> children;
  for (const auto& c : cases) children.push_back(lookalike(c.program, c.arg0, c.words));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto pid = static_cast<std::uint32_t>(children[i].pid());
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(pid_is_quarn(pid), cases[i].ours) << cases[i].what << ": " << ps_command_line(pid).value_or("?");
    EXPECT_EQ(stoppable(pid), cases[i].ours) << cases[i].what;
  }

  // What ps printed is the command line as started.
  auto daemon_pid = static_cast<std::uint32_t>(children[0].pid());
  EXPECT_EQ(ps_command_line(daemon_pid), node.string() + " -c read x sh " + cli.string() + " start --port 0");

  // Gone processes are not ours and have an empty command line.
  ASSERT_TRUE(children[0].kill(SIGKILL));
  ASSERT_TRUE(children[0].wait());
  EXPECT_EQ(ps_command_line(daemon_pid), "");
  EXPECT_FALSE(pid_is_quarn(daemon_pid));
  EXPECT_FALSE(stoppable(daemon_pid));
}

// An exported COLUMNS must not cut a long daemon command line: the "start"
// at its end is what makes it a daemon.
TEST(PidIsQuarn, LongCommandLineWhileColumnsIsExported) {
  TempDir tmp;
  fs::path node = tmp / "runtime/node";
  fs::path cli = tmp / std::string(180, 'd') / "quarn/cli.mjs";
  fs::create_directories(node.parent_path());
  fs::create_directories(cli.parent_path());
  fs::copy_file("/bin/sh", node);
  testing::write_file(cli, "");
  testing::ScopedEnv columns("COLUMNS", "40");

  sys::Child daemon = lookalike(node, std::nullopt, {cli.string(), "start"});
  auto pid = static_cast<std::uint32_t>(daemon.pid());
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(ps_command_line(pid), node.string() + " -c read x sh " + cli.string() + " start");
  EXPECT_TRUE(pid_is_quarn(pid));
}

// Run in a child copy of this test program whose command line looks like a
// daemon's: prints what it thinks of its own pid.
TEST(StoppableProbe, OwnPid) {
  if (!std::getenv("QUARN_STOPPABLE_PROBE")) GTEST_SKIP() << "runs only as a probe";
  std::printf("probe %d %d\n", pid_is_quarn(sys::own_pid()) ? 1 : 0, stoppable(sys::own_pid()) ? 1 : 0);
}

TEST(Stoppable, NeverTheCallingProcessItself) {
  auto exe = sys::exe_path();
  ASSERT_TRUE(exe) << exe.error();
  sys::Command c;
  c.program = *exe;
  c.args = {"/x/quarn/cli.mjs", "start", "--gtest_filter=StoppableProbe.OwnPid"};
  c.env = {{"QUARN_STOPPABLE_PROBE", "1"}};
  c.out = sys::Stdio::piped();
  auto child = sys::spawn(std::move(c));
  ASSERT_TRUE(child) << child.error();
  sys::Fd out = std::move(child->stdout_pipe());
  std::string text = sys::read_all(out.get());
  ASSERT_TRUE(child->wait());
  // Its command line qualifies (pid_is_quarn), yet it may not stop itself.
  EXPECT_NE(text.find("probe 1 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn
