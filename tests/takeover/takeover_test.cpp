// Takeover, start and stop against real test daemons in temporary homes.
// The cases that wait out the full 10 s and 15 s limits live in
// takeover_slow_test.cpp.

#include <unistd.h>

#include <variant>

#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "harness.hpp"
#include "runtime.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

using nlohmann::json;

const std::string kBuildId = "0.1.24+takeover";

class TakeoverTest : public DaemonTest {
 protected:
  // Our runtime, set as the bundle's; its daemon starts quickly and answers.
  TestRuntime ours_ = make_runtime(tmp_ / "rt", kBuildId, {{"build", kBuildId}, {"start_delay_ms", 300}});

  void SetUp() override { BUNDLE.set(Bundle{ours_.dir, false}); }

  Takeover run() { return takeover(kBuildId, ours_.node()); }

  // The pids of every daemon started in the home, in order.
  std::vector<pid_t> started() {
    std::vector<pid_t> out;
    for (const auto& line : events(home_)) {
      if (line.starts_with("start ")) out.push_back(std::stoi(line.substr(6)));
    }
    return out;
  }
};

TEST_F(TakeoverTest, OursWithPortIsKeptAndNothingStarts) {
  pid_t pid = run_daemon(ours_);
  ASSERT_TRUE(wait_answering());

  EXPECT_TRUE(std::holds_alternative<Ours>(run()));
  EXPECT_EQ(started(), std::vector<pid_t>{pid});
  EXPECT_EQ(count_events(home_, "term"), 0);
}

TEST_F(TakeoverTest, OursWithoutPortIsAwaitedNotSignalled) {
  ours_.configure({{"build", kBuildId}, {"port_after_ms", 2500}});
  pid_t pid = run_daemon(ours_);
  ASSERT_TRUE(wait_answering());
  ASSERT_FALSE(ping_in(home_)->port);

  EXPECT_TRUE(std::holds_alternative<Ours>(run()));
  EXPECT_TRUE(ping_in(home_)->port);
  EXPECT_EQ(started(), std::vector<pid_t>{pid});
  EXPECT_EQ(count_events(home_, "term"), 0);
}

TEST_F(TakeoverTest, NothingAnsweringStartsOurs) {
  auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<Started>(outcome))
      << (std::holds_alternative<Failed>(outcome) ? std::get<Failed>(outcome).message : "");
  EXPECT_EQ(answering_build(), kBuildId);
  auto info = ping_in(home_);
  ASSERT_TRUE(info && info->port);
  EXPECT_EQ(started().size(), 1u);
  // Started directly: the command line is what a real daemon shows.
  EXPECT_TRUE(pid_is_quarn(*info->pid));
}

// A foreign daemon is stopped with one TERM and ours replaces it: one of
// another build, and one of our build running on another copy's node.
TEST_F(TakeoverTest, ForeignDaemonIsReplaced) {
  struct Case {
    const char* name;
    std::string build;
  };
  for (const Case& c : {Case{"other build", "0.1.23+old"}, Case{"other copy's node", kBuildId}}) {
    SCOPED_TRACE(c.name);
    TempDir other_dir;
    TestRuntime other = make_runtime(other_dir / "rt", c.build, {{"build", c.build}});
    pid_t foreign = run_daemon(other);
    ASSERT_TRUE(wait_answering());

    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<Replaced>(outcome))
        << (std::holds_alternative<Failed>(outcome) ? std::get<Failed>(outcome).message : "");
    EXPECT_EQ(count_events(home_, "term", foreign), 1);
    EXPECT_EQ(count_events(home_, "exit", foreign), 1);
    auto info = ping_in(home_);
    ASSERT_TRUE(info && info->node);
    EXPECT_EQ(*info->node, quarn::canonical(ours_.node()));
    EXPECT_NE(info->pid, static_cast<std::uint32_t>(foreign));

    // Clean slate for the next case.
    ::kill(static_cast<pid_t>(*info->pid), SIGKILL);
    poll_until([&] { return !sys::process_exists(*info->pid); }, std::chrono::seconds(10));
    fs::remove(home_ / "daemon.sock");
    fs::remove(home_ / "daemon.lock");
  }
}

TEST_F(TakeoverTest, ForeignWithoutAnyPidFailsAtOnce) {
  TestRuntime other = make_runtime(tmp_ / "old", "old", {{"build", "old"}, {"pid", nullptr}, {"lock", nullptr}});
  run_daemon(other);
  ASSERT_TRUE(wait_answering());

  auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).message,
            "Another Quarn is running and couldn't be stopped. Stop it, then open Quarn again.");
  EXPECT_EQ(count_events(home_, "term"), 0);
  EXPECT_EQ(count_events(home_, "start"), 1);
}

// The reported pid is this very process: it must not be signalled (the test
// would die); the lock's pid is the one to stop.
TEST_F(TakeoverTest, ForeignReportingOurPidIsStoppedThroughTheLock) {
  TestRuntime other = make_runtime(tmp_ / "old", "old", {{"build", "old"}, {"pid", ::getpid()}});
  pid_t foreign = run_daemon(other);
  ASSERT_TRUE(wait_answering());

  EXPECT_TRUE(std::holds_alternative<Replaced>(run()));
  EXPECT_EQ(count_events(home_, "term", foreign), 1);
}

// The foreign daemon closes its socket at once but exits only later; ours
// is started only once the old process is gone.
TEST_F(TakeoverTest, StoppedDaemonCountsAsRunningUntilGone) {
  TestRuntime other = make_runtime(tmp_ / "old", "old", {{"build", "old"}, {"linger_ms", 1500}});
  pid_t foreign = run_daemon(other);
  ASSERT_TRUE(wait_answering());

  EXPECT_TRUE(std::holds_alternative<Replaced>(run()));
  auto lines = events(home_);
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  auto exit_at = at("exit " + std::to_string(foreign));
  ASSERT_LT(exit_at, static_cast<long>(lines.size()));
  auto ours = started();
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_LT(exit_at, at("start " + std::to_string(ours[1])));
}

class StopTest : public DaemonTest {};

TEST_F(StopTest, Outcomes) {
  auto yes = [](std::uint32_t) { return true; };
  auto no = [](std::uint32_t) { return false; };
  auto nothing = [] {};

  EXPECT_TRUE(std::holds_alternative<NothingToStop>(stop_daemon_in(home_, yes, nothing, std::chrono::seconds(1))));

  TestRuntime rt = make_runtime(tmp_ / "rt", "b", {{"build", "b"}});
  pid_t pid = run_daemon(rt);
  ASSERT_TRUE(wait_answering());
  auto refused = stop_daemon_in(home_, no, nothing, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_EQ(std::get<Refused>(refused).pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(count_events(home_, "term"), 0);

  // The action runs just before the signal.
  auto before = [&] { write_file(home_ / "testd.log", read_file(home_ / "testd.log") + "before\n"); };
  auto stopped = stop_daemon_in(home_, yes, before, std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<Stopped>(stopped));
  EXPECT_EQ(std::get<Stopped>(stopped).pid, static_cast<std::uint32_t>(pid));
  auto lines = events(home_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "before");
  EXPECT_EQ(lines[2], "term " + std::to_string(pid));
}

TEST_F(StopTest, RefusedWithoutPid) {
  TestRuntime rt = make_runtime(tmp_ / "rt", "b", {{"build", "b"}, {"pid", nullptr}});
  pid_t pid = run_daemon(rt);
  ASSERT_TRUE(wait_answering());
  // Only the lock names it, and the test refuses it.
  std::vector<std::uint32_t> asked;
  auto outcome = stop_daemon_in(
      home_, [&](std::uint32_t p) { asked.push_back(p); return false; }, [] {}, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<Refused>(outcome));
  EXPECT_EQ(std::get<Refused>(outcome).pid, std::nullopt);
  EXPECT_EQ(asked, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});
}

TEST_F(StopTest, StillRunningAfterTheLimit) {
  TestRuntime rt = make_runtime(tmp_ / "rt", "b", {{"build", "b"}, {"ignore_term", true}});
  pid_t pid = run_daemon(rt);
  ASSERT_TRUE(wait_answering());
  auto outcome = stop_daemon_in(home_, stoppable, [] {}, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<StillRunning>(outcome));
  EXPECT_EQ(std::get<StillRunning>(outcome).pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(count_events(home_, "term", pid), 1);
}

class StartTest : public DaemonTest {};

TEST_F(StartTest, AnyAnsweringDaemonWillDo) {
  TestRuntime rt = make_runtime(tmp_ / "rt", "other", {{"build", "other"}});
  run_daemon(rt);
  ASSERT_TRUE(wait_answering());
  // The launch still happens (the new daemon finds the home taken and
  // exits); the daemon that answers is of another build, and that will do.
  ScopedEnv node("QUARN_NODE", rt.node().string());
  ScopedEnv cli("QUARN_CLI", rt.cli().string());
  EXPECT_TRUE(start().has_value());
  EXPECT_EQ(count_events(home_, "term"), 0);
}

TEST_F(StartTest, NothingToLaunchIsReported) {
  auto result = start();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Quarn doesn't know where `quarn` is installed yet. Run `quarn start` in a terminal once.");
}

// From the bundle: the command scripts are written once and recorded, and
// the daemon is started from the runtime.
TEST_F(StartTest, FromTheBundleWritesTheCommandAndStarts) {
  TempDir app;
  fs::path resources = app / "Quarn.app/Contents/Resources";
  TestRuntime rt = make_runtime(resources / "runtime", "b1", {{"build", "b1"}});
  BUNDLE.set(Bundle{rt.dir, false});

  auto result = start();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(INSTALLED.is_set());
  EXPECT_EQ(INSTALLED.get()->stable_bin, home_ / "bin/quarn");
  EXPECT_EQ(INSTALLED.get()->build, "b1");
  EXPECT_TRUE(fs::is_regular_file(home_ / "bin/quarn"));
  EXPECT_EQ(answering_build(), "b1");
}

class StartingTest : public DaemonTest {
 protected:
  // A process whose command line is `program args...`, reaped by a thread.
  pid_t run(const fs::path& program, std::vector<std::string> args) {
    sys::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    auto child = sys::spawn(std::move(cmd));
    EXPECT_TRUE(child.has_value());
    pid_t pid = child->pid();
    write_file(home_ / "testd.pids", read_file(home_ / "testd.pids") + std::to_string(pid) + "\n");
    sys::reap_detached(std::move(*child));
    return pid;
  }
};

TEST_F(StartingTest, LockAndSlowTexts) {
  const std::string slow = "Quarn didn't start within 15 seconds. See ~/.quarn/logs/desktop-start.log.";
  EXPECT_FALSE(starting());
  EXPECT_EQ(start_slow(), slow);

  // A lock naming a live process that is no daemon.
  pid_t sleeper = run("/bin/sleep", {"30"});
  write_file(home_ / "daemon.lock", std::to_string(sleeper));
  EXPECT_FALSE(starting());  // exists, but not a daemon
  EXPECT_EQ(start_slow(), "A Quarn process (pid " + std::to_string(sleeper) +
                              ") seems hung: it holds the lock but doesn't answer. Quit it and open Quarn again.");
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(poll_until([&] { return !sys::process_exists(sleeper); }, std::chrono::seconds(5)));
  EXPECT_EQ(start_slow(), slow);
  EXPECT_FALSE(starting());

  // A hung daemon holding the lock: a start is evident.
  TestRuntime rt = make_runtime(tmp_ / "rt", "b", {{"hang", true}});
  pid_t hung = run_daemon(rt);
  ASSERT_TRUE(poll_until([&] { return home_lock_pid(home_) == static_cast<std::uint32_t>(hung); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(starting());
}

TEST_F(StartingTest, AgentInApplicationMode) {
  TestRuntime rt = make_runtime(tmp_ / "rt", "b", json::object());
  fs::path exe = rt.dir / "Quarn Agent.app/Contents/MacOS/quarn-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  BUNDLE.set(Bundle{rt.dir, false});

  pid_t keeper = run(exe, {"--keep", "30"});
  EXPECT_FALSE(starting());
  ::kill(keeper, SIGKILL);
  run(exe, {"30"});
  EXPECT_TRUE(poll_until([] { return starting(); }, std::chrono::seconds(5)));
}

// One process whose command line is not UTF-8 costs only its own line: the
// agent is still found among the others.
TEST_F(StartingTest, AgentFoundBesideACommandLineThatIsNotUtf8) {
  TestRuntime rt = make_runtime(tmp_ / "rt", "b", json::object());
  fs::path exe = rt.dir / "Quarn Agent.app/Contents/MacOS/quarn-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  BUNDLE.set(Bundle{rt.dir, false});

  // A program under a file name that is not UTF-8.
  fs::path odd_exe = tmp_ / "caf\xE9\xFF";
  fs::copy_file("/bin/sleep", odd_exe);
  pid_t odd = run(odd_exe, {"30"});
  ASSERT_TRUE(poll_until([&] { return ps_command_line(odd).value_or("").find("caf") != std::string::npos; },
                         std::chrono::seconds(5)));
  run(exe, {"30"});
  EXPECT_TRUE(poll_until([] { return starting(); }, std::chrono::seconds(5)));
}

TEST(AgentRunningIn, Lines) {
  const std::string exe = "/A/Quarn Agent.app/Contents/MacOS/quarn-agent";
  struct Case {
    std::string ps;
    bool running;
  } cases[] = {
      {"", false},
      {exe, true},
      {"   " + exe, true},
      {"\t" + exe + " ", true},
      {exe + " -psn_0_1", true},
      {exe + " --keep 3", false},
      {exe + " --kept", false},
      {exe + " --rekept x", false},
      {exe + " --keeper", true},
      {exe + "x", false},
      {exe + "-helper", false},
      {"/bin/sh " + exe, false},
      {"init\n  " + exe + " --keep\n" + exe + "\nother", true},
      {"init\n" + exe + " --kept\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_running_in(c.ps, exe), c.running) << c.ps;
  }
}

class OldAgentsTest : public DaemonTest {
 protected:
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    stop_old_agents([&](const std::vector<std::string>& argv) { out.push_back(argv); });
    return out;
  }
};

TEST_F(OldAgentsTest, DefaultHomeOnly) {
  // QUARN_HOME names another directory.
  EXPECT_TRUE(calls().empty());

  std::string uid = std::to_string(::getuid());
  for (const auto& value : {std::string("~/.quarn"), (user_home_ / ".quarn/").string(),
                            (user_home_ / "./.quarn").string()}) {
    ScopedEnv home("QUARN_HOME", value);
    std::vector<std::vector<std::string>> want = {
        {"/bin/launchctl", "bootout", "gui/" + uid + "/dev.quarn.daemon"},
        {"/bin/launchctl", "bootout", "gui/" + uid + "/dev.corvel.daemon"},
        {"/bin/launchctl", "bootout", "gui/" + uid + "/dev.hadrix.daemon"},
    };
    EXPECT_EQ(calls(), want) << value;
  }
  {
    ScopedEnv home("QUARN_HOME", std::nullopt);
    EXPECT_EQ(calls().size(), 3u);
    // The user home cannot be read: nothing.
    fs::remove_all(user_home_);
    EXPECT_TRUE(calls().empty());
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_TRUE(calls().empty());
  }
  // The real runner: launchctl does not exist here, and that is no error.
  fs::create_directories(user_home_);
  ScopedEnv home("QUARN_HOME", std::nullopt);
  stop_old_agents();
}

class InstallServiceTest : public DaemonTest {};

TEST_F(InstallServiceTest, RefusedFromTheBundle) {
  const std::string text =
      "Quarn.app starts Quarn for you: open the app, and turn on Open Quarn at login in Settings.";
  BUNDLE.set(Bundle{tmp_ / "rt", false});
  EXPECT_EQ(install_service().error(), text);
  BUNDLE.reset_for_tests();
  INSTALLED.set(Installed{tmp_ / "rt", home_ / "bin/quarn", "b"});
  EXPECT_EQ(install_service().error(), text);
}

TEST_F(InstallServiceTest, RunsTheLaunchCommand) {
  write_file(tmp_ / "cli.sh", "echo \"  installed: $*  \"\n");
  ScopedEnv node("QUARN_NODE", "/bin/sh");
  ScopedEnv cli("QUARN_CLI", (tmp_ / "cli.sh").string());
  auto out = install_service();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "installed: service install");

  write_file(tmp_ / "cli.sh", "exit 3\n");
  EXPECT_EQ(install_service().error(), "exit status 3");
}

TEST_F(InstallServiceTest, NothingToLaunch) {
  EXPECT_EQ(install_service().error(),
            "Quarn doesn't know where `quarn` is installed yet. Run `quarn start` in a terminal once.");
}

}  // namespace
}  // namespace quarn::testing
