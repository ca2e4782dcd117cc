// Application mode: finding the runtime, starting the daemon, passing
// signals on and ending with the daemon.

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_fixture.hpp"

using namespace agent_test;

namespace {

// A runtime at `runtime` whose "node" is the stand-in child.
fs::path make_runtime(const fs::path& runtime) {
  fs::create_directories(runtime / "quarn");
  write_file(runtime / "quarn" / "cli.mjs", "// daemon\n");
  fs::create_symlink(child_exe(), runtime / "node");
  // The bundle places the agent four components below runtime, where the agent looks for the
  // runtime (see TheRuntimeIsFourLevelsUp).
  return make_agent_bundle(runtime, protocol_key);
}

// The copy has no bundle or Info.plist around it. copy_file throws if exe already exists.
fs::path copy_agent_to(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  fs::copy_file(agent_exe(), exe);
  return exe;
}

TEST(AppMode, OutsideARuntimeOrWithTooFewKeepArguments) {
  TempDir dir;
  // Each removal of the four components must leave a path other than "/":
  // "/tmp/qa.X/a/b" has just four.
  std::vector<fs::path> places = {copy_agent_to(dir / "quarn-agent"), copy_agent_to(dir / "a" / "b")};
  // None of these is a full keep call: some stop before the holder program, and others misspell
  // the flag. Each must therefore fall back to application mode and fail the runtime lookup.
  std::vector<std::vector<std::string>> arguments = {
      {},
      {"--keep"},
      {"--keep", "LOG"},
      {"--keep", "LOG", "quarn-holder"},
      {"--kept", "LOG", "quarn-holder"},
      {"--rekept", "1", "LOG", "quarn-holder"},
      {"--KEEP", "LOG", "quarn-holder", "/bin/true"},
      {"keep", "LOG", "quarn-holder", "/bin/true"},
  };
  for (const auto& exe : places) {
    for (const auto& args : arguments) {
      // The deeper copy is tried only with no arguments.
      if (exe != places[0] && !args.empty()) continue;
      std::vector<std::string> argv{exe.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run(argv);
      EXPECT_EQ(r.status, 1) << exe << " " << args.size();
      EXPECT_EQ(r.err, "quarn-agent: isn't inside a Quarn runtime\n") << exe << " " << args.size();
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "LOG")) << "keep mode must not have run";
}

// Removing c, b, a and x from the executable's path leaves the temporary folder, so the spawn of
// dir/node fails with ENOENT.
TEST(AppMode, TheRuntimeIsFourLevelsUp) {
  TempDir dir;
  // Five components: the runtime is the temporary folder itself, which has
  // no node.
  auto exe = copy_agent_to(dir / "x" / "a" / "b" / "c");
  auto r = run({exe.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarn-agent: can't start " + (dir / "node").string() + ": No such file or directory\n");
}

TEST(AppMode, RuntimePathsMustFitTheirBuffers) {
  // R + "/quarn/cli.mjs" (the longer of the two) must stay below 1024 bytes.
  for (size_t cli_length : {1023u, 1024u}) {
    TempDir dir;
    // "/quarn/cli.mjs" is 14 bytes, so runtime_length is 1009 for the 1023 case and 1010 for the
    // 1024 case. runtime + "/node" stays shorter than that.
    size_t runtime_length = cli_length - std::string("/quarn/cli.mjs").size();
    fs::path runtime = dir.path();
    while (runtime.string().size() < runtime_length) {
      // The 1 leaves room for the separator that /= adds. Pieces of at most 200 bytes stay under
      // the usual 255-byte name limit.
      size_t missing = runtime_length - runtime.string().size() - 1;
      runtime /= std::string(std::min<size_t>(missing, 200), 'r');
    }
    ASSERT_EQ(runtime.string().size(), runtime_length);
    // Only the bundle is made, without node or cli.mjs. A path short enough reaches the spawn and
    // fails with ENOENT; a long one is refused before that.
    auto exe = make_agent_bundle(runtime, protocol_key);
    auto r = run({exe.string()});
    EXPECT_EQ(r.status, 1);
    if (cli_length < 1024) {
      EXPECT_EQ(r.err, "quarn-agent: can't start " + (runtime / "node").string() + ": No such file or directory\n");
    } else {
      EXPECT_EQ(r.err, "quarn-agent: the runtime path is too long\n");
    }
  }
}

// report_ is declared after dir_, so it is initialised from a folder that already exists. Each
// test gets a fresh runtime under dir_/runtime.
class WithRuntime : public ::testing::Test {
 protected:
  void SetUp() override { exe_ = make_runtime(dir_ / "runtime"); }

  Env daemon(const std::string& mode) {
    return Env{{{"AGENT_CHILD_MODE", mode}, {"AGENT_CHILD_REPORT", report_.string()}}};
  }

  bool daemon_ready() { return report_has(report_, "ready"); }

  // A missing pid line becomes 0.
  pid_t daemon_pid() { return static_cast<pid_t>(std::stol(report_value(report_, "pid").value_or("0"))); }

  TempDir dir_;
  fs::path exe_;
  fs::path report_ = dir_ / "report";
};

TEST_F(WithRuntime, StartsTheDaemonAndEndsWithItsStatus) {
  struct Case {
    const char* mode;
    int status;
  };
  // An agent killed by a signal and one that exits with 128 plus that signal both read as 137
  // here.
  for (auto c : {Case{"exit:0", 0}, Case{"exit:7", 7}, Case{"selfkill", 137}}) {
    // The previous case's report is removed, because report_value returns the first matching line.
    fs::remove(report_);
    auto r = run({exe_.string()}, daemon(c.mode));
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_EQ(r.err, "");
    auto runtime = (dir_ / "runtime").string();
    // The daemon gets the node path as argv[0], then the script, then "start"; the report keeps
    // the leading '|'.
    EXPECT_EQ(report_value(report_, "argv"), "|" + runtime + "/node|" + runtime + "/quarn/cli.mjs|start");
  }
}

TEST_F(WithRuntime, TheDaemonGetsAnEmptyMaskAndDefaultTermAndInt) {
  // Start the agent with SIGINT ignored and SIGUSR1 blocked, as a launcher
  // might leave them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // posix_spawn children inherit the signal mask and ignored dispositions. Both are restored right
  // after start, once they have been copied into the agent.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_int = signal(SIGINT, SIG_IGN);
  auto r = start({exe_.string()}, daemon("exit:0"));
  signal(SIGINT, old_int);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  auto f = finish(r);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(report_value(report_, "sigblk"), "0000000000000000");
  // A missing sigign line falls back to all bits set, so the checks fail rather than pass. Bit n-1
  // stands for signal n.
  auto ignored = std::stoull(report_value(report_, "sigign").value_or("ffffffff"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u);
}

TEST_F(WithRuntime, PassesTermAndIntOnAndEndsWithTheDaemon) {
  struct Case {
    int sig;
    const char* seen;
    int status;
  };
  // The expected status differs by signal under the same mode, and the report must name the
  // signal, so a different signal passed on would fail.
  for (auto c : {Case{SIGTERM, "TERM", 42}, Case{SIGINT, "INT", 43}}) {
    fs::remove(report_);
    auto r = start({exe_.string()}, daemon("term-exit:42"));
    // Waiting for "ready" keeps the signal from arriving before the daemon has started.
    ASSERT_TRUE(poll_until([&] { return daemon_ready(); }, 10s));
    kill(r.pid, c.sig);
    auto f = finish(r);
    EXPECT_EQ(f.status, c.status) << c.seen;
    EXPECT_TRUE(report_has(report_, c.seen));
  }
}

TEST_F(WithRuntime, TermWithADefaultDaemonGives143) {
  auto r = start({exe_.string()}, daemon("wait"));
  ASSERT_TRUE(poll_until([&] { return daemon_ready(); }, 10s));
  pid_t d = daemon_pid();
  // The daemon is the agent's direct child. Killed by an unhandled SIGTERM, it gives 128 + 15 =
  // 143.
  EXPECT_EQ(parent_of(d), r.pid);
  kill(r.pid, SIGTERM);
  EXPECT_EQ(finish(r).status, 143);
}

TEST_F(WithRuntime, QuitRequestStopsTheDaemonAndEndsWithZero) {
  auto r = start({exe_.string()}, daemon("term-exit:42"));
  ASSERT_TRUE(poll_until([&] { return daemon_ready(); }, 10s));
  pid_t d = daemon_pid();
  kill(r.pid, SIGHUP);
  // The limit of 8 s is below the 10 s before SIGKILL, so the daemon must end on SIGTERM alone.
  auto f = finish(r, 8s);
  EXPECT_EQ(f.status, 0) << "a quit ends the agent normally, whatever the daemon's status";
  EXPECT_TRUE(report_has(report_, "TERM"));
  EXPECT_FALSE(running(d));
}

}  // namespace
