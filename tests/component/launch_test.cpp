// Launching daemons for a temporary home: choosing what to run, the direct
// and the agent start with fake programs, the external-command runner, the
// start log and quarantine removal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "daemon/home.hpp"
#include "daemon/launch.hpp"
#include "runtime.hpp"
#include "sys/files.hpp"
#include "sys/system.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::poll_until;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The text launch_command and both start_via modes return when the bundle is set with its second
// field true; the tests compare it word for word.
const char* const kTranslocated = "Move Quarn to Applications and open it again.";
// The error launch_command returns when no bundle is set and neither the QUARN_NODE/QUARN_CLI pair
// nor launch.json gives a usable program; every rejected input below expects exactly this text.
const char* const kUnknown =
    "Quarn doesn't know where `quarn` is installed yet. Run `quarn start` in a terminal once.";

// The owner may read, write and run the script, the group may read and run it, and others get no
// access.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Keeps only the permission and special bits, so a regular file with st_mode 0100600 compares as
// 0600; a failed stat is reported with the path and leaves st zeroed, giving 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A fake node: reports how it was started into the log it writes to, then
// leaves its pid in $QUARN_TEST_MARK and exits.
const char* const kFakeNode =
    "echo \"node args: $*\"\n"
    "echo \"node cwd: $(pwd)\"\n"
    "echo \"node stdin: $(readlink /proc/$$/fd/0)\"\n"
    "echo \"node group: $(ps -o pgid= -p $$ | tr -d ' ') pid: $$\"\n"
    "echo \"node stderr\" >&2\n"
    "echo $$ > \"$QUARN_TEST_MARK.tmp\" && mv \"$QUARN_TEST_MARK.tmp\" \"$QUARN_TEST_MARK\"\n";

// Prints its argument count rather than its arguments, its session id beside its pid, and
// QUARN_STABLE_BIN or "unset" when the variable is absent. Like the fake node, it writes its pid
// to a .tmp file and renames it, so the mark appears whole or not at all.
const char* const kFakeAgent =
    "echo \"agent args: $#\"\n"
    "echo \"agent session: $(ps -o sid= -p $$ | tr -d ' ') pid: $$\"\n"
    "echo \"agent stable: ${QUARN_STABLE_BIN-unset}\"\n"
    "echo \"agent stderr\" >&2\n"
    "echo $$ > \"$QUARN_TEST_MARK.tmp\" && mv \"$QUARN_TEST_MARK.tmp\" \"$QUARN_TEST_MARK\"\n";

// Each test gets a temporary home through QUARN_HOME, and the other home and program variables are
// cleared so the host's environment cannot choose what is launched. BUNDLE and INSTALLED are reset
// before and after each test so that a value set in one test does not reach the next.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
    fs::create_directories(home);
  }
  void TearDown() override {
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
  }

  // A bundle's runtime with a fake node and cli, and (optionally) an agent.
  fs::path make_runtime(bool with_agent) {
    // The runtime goes under tmp/Quarn.app/Contents/Resources, and the agent, when asked for,
    // under it at Quarn Agent.app/Contents/MacOS.
    fs::path rt = tmp / "Quarn.app/Contents/Resources/runtime";
    write_script(rt / "node", kFakeNode);
    write_file(rt / "quarn/cli.mjs", "");
    if (with_agent) write_script(agent_exe(rt), kFakeAgent);
    return rt;
  }
  static fs::path agent_exe(const fs::path& rt) {
    return rt / "Quarn Agent.app/Contents/MacOS/quarn-agent";
  }

  // Waits for the fake program to leave its pid, then for this application
  // to reap it (a zombie would still be in the process table).
  std::uint32_t wait_for_started_and_reaped() {
    EXPECT_TRUE(poll_until([&] { return fs::exists(mark); }, 20s)) << "the program never ran";
    // echo leaves a newline after the pid; stoul stops there.
    auto pid = static_cast<std::uint32_t>(std::stoul(read_file(mark)));
    // The program exits right after writing the mark, so it leaves the process table only once the
    // launcher has reaped it; an unreaped zombie makes this wait run out.
    EXPECT_TRUE(poll_until([&] { return !sys::process_exists(pid); }, 20s)) << "not reaped";
    return pid;
  }

  fs::path log() const { return home / "logs/desktop-start.log"; }

  // Declared first so that home and mark can be built from it; the ScopedEnv members after it
  // restore each variable when the fixture ends.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path mark = tmp / "mark";
  ScopedEnv quarn_home{"QUARN_HOME", home.string()};
  ScopedEnv corvel{"CORVEL_HOME", std::nullopt};
  ScopedEnv hadrix{"HADRIX_HOME", std::nullopt};
  ScopedEnv node_env{"QUARN_NODE", std::nullopt};
  ScopedEnv cli_env{"QUARN_CLI", std::nullopt};
  ScopedEnv mark_env{"QUARN_TEST_MARK", mark.string()};
};

// Accepted: an object with string "node" and "cli" (other keys ignored, empty cli allowed), or an
// array of exactly two strings, with surrounding white space. A missing or non-string field, a
// wrong array length, a bare string, empty text, an invalid UTF-8 byte or trailing text yields no
// Launch.
TEST(ParseLaunchJson, Table) {
  const std::optional<Launch> none;
  const struct {
    const char* text;
    std::optional<Launch> launch;
  } cases[] = {
      {R"({"node":"/n","cli":"/c"})", Launch{"/n", "/c"}},
      {R"({"cli":"","node":"/n","extra":[1]})", Launch{"/n", ""}},
      {R"(["/n","/c"])", Launch{"/n", "/c"}},
      {" \n[\"/n\", \"\"]\n", Launch{"/n", ""}},
      {R"({"node":"/n"})", none},
      {R"({"node":"/n","cli":null})", none},
      {R"({"node":1,"cli":"/c"})", none},
      {R"(["/n"])", none},
      {R"(["/n","/c","/x"])", none},
      {R"(["/n",2])", none},
      {R"("/n")", none},
      {"", none},
      {"{\"node\":\"/n\xff\",\"cli\":\"\"}", none},
      {R"({"node":"/n","cli":"/c"} trailing)", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_launch_json(c.text), c.launch) << c.text;
}

// A translocated bundle fails before anything is written: not even the logs folder appears in the
// home.
TEST_F(LaunchTest, TranslocatedBundleFailsBothWaysAndSpawnsNothing) {
  fs::path rt = make_runtime(true);
  BUNDLE.set({rt, true});
  EXPECT_EQ(launch_command().error(), kTranslocated);
  EXPECT_EQ(start_via(Via::Agent).error(), kTranslocated);
  EXPECT_EQ(start_via(Via::Direct).error(), kTranslocated);
  EXPECT_FALSE(fs::exists(home / "logs"));
}

// The bundle's node and cli are used until INSTALLED names a script that exists; from then on it
// is the script, with an empty cli.
TEST_F(LaunchTest, BundleUsesTheInstalledScriptWhileItExists) {
  fs::path rt = make_runtime(false);
  BUNDLE.set({rt, false});
  EXPECT_EQ(launch_command(), (Launch{(rt / "node").string(), (rt / "quarn/cli.mjs").string()}));

  fs::path bin = home / "bin/quarn";
  write_script(bin, "exit 0\n");
  INSTALLED.set({rt, bin, "0.1.24"});
  EXPECT_EQ(launch_command(), (Launch{bin.string(), ""}));

  // A link to the script counts; a link to a folder does not.
  fs::rename(bin, home / "bin/real");
  fs::create_symlink(home / "bin/real", bin);
  EXPECT_EQ(launch_command(), (Launch{bin.string(), ""}));
  fs::remove(bin);
  fs::create_directory_symlink(home, bin);
  EXPECT_EQ(launch_command(), (Launch{(rt / "node").string(), (rt / "quarn/cli.mjs").string()}));
  fs::remove(bin);
  EXPECT_EQ(launch_command(), (Launch{(rt / "node").string(), (rt / "quarn/cli.mjs").string()}));
}

// Without a bundle, launch_command tries QUARN_NODE with QUARN_CLI first, then home/launch.json,
// and otherwise fails with kUnknown.
TEST_F(LaunchTest, OutsideABundleTheEnvironmentPairThenLaunchJson) {
  fs::path node = tmp / "n/node";
  fs::path cli = tmp / "n/cli.mjs";
  write_script(node, "exit 0\n");
  write_file(cli, "");
  EXPECT_EQ(launch_command().error(), kUnknown);

  {
    ScopedEnv n("QUARN_NODE", node.string());
    ScopedEnv c("QUARN_CLI", cli.string());
    EXPECT_EQ(launch_command(), (Launch{node.string(), cli.string()}));
  }
  {
    // Without QUARN_CLI only launch.json counts.
    ScopedEnv n("QUARN_NODE", node.string());
    EXPECT_EQ(launch_command().error(), kUnknown);
    write_file(home / "launch.json", R"({"node":")" + node.string() + R"(","cli":""})");
    EXPECT_EQ(launch_command(), (Launch{node.string(), ""}));
  }
  {
    // A pair that is not usable falls through to launch.json.
    ScopedEnv n("QUARN_NODE", (tmp / "missing").string());
    ScopedEnv c("QUARN_CLI", "");
    EXPECT_EQ(launch_command(), (Launch{node.string(), ""}));
    ScopedEnv bad("QUARN_NODE", node.string() + "\xff");
    EXPECT_EQ(launch_command(), (Launch{node.string(), ""}));
  }
  // launch.json in array form, node first and cli second.
  write_file(home / "launch.json", R"([")" + node.string() + R"(",")" + cli.string() + R"("])");
  EXPECT_EQ(launch_command(), (Launch{node.string(), cli.string()}));

  // Each of these is rejected rather than used in part: a cli that does not exist, a node that is
  // a folder, an object without cli, and text that is not JSON.
  const std::string rejected[] = {
      R"({"node":")" + node.string() + R"(","cli":")" + (tmp / "missing.mjs").string() + R"("})",
      R"({"node":")" + (tmp / "n").string() + R"(","cli":""})",  // a folder is no program
      R"({"node":")" + node.string() + R"("})",
      "not json",
  };
  for (const auto& text : rejected) {
    write_file(home / "launch.json", text);
    EXPECT_EQ(launch_command().error(), kUnknown) << text;
  }
}

// The fake node's lines show what a direct start gives: the cli and "start" as arguments, the root
// as working directory, /dev/null on stdin, a process group whose id is its own pid, stderr in the
// same log, no "quarn: " note, and a log of mode 0600.
TEST_F(LaunchTest, DirectStartOutsideABundle) {
  fs::path node = tmp / "n/node";
  fs::path cli = tmp / "n/cli.mjs";
  write_script(node, kFakeNode);
  write_file(cli, "");
  ScopedEnv n("QUARN_NODE", node.string());
  ScopedEnv c("QUARN_CLI", cli.string());

  // Via is irrelevant without a bundle: both start directly, with no note.
  ASSERT_TRUE(start_via(Via::Agent));
  std::uint32_t pid = wait_for_started_and_reaped();
  std::string text = read_file(log());
  EXPECT_NE(text.find("node args: " + cli.string() + " start\n"), std::string::npos) << text;
  EXPECT_NE(text.find("node cwd: /\n"), std::string::npos) << text;
  EXPECT_NE(text.find("node stdin: /dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("node group: " + std::to_string(pid) + " pid: " + std::to_string(pid)), std::string::npos)
      << "a process group of its own: " << text;
  EXPECT_NE(text.find("node stderr\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quarn: "), std::string::npos) << text;
  EXPECT_EQ(mode_of(log()), 0600u);
}

// Each failure returns the text of the failing call's errno, checked in the order the start meets
// them: the logs folder, the spawn, the log file.
TEST_F(LaunchTest, DirectStartFailuresAreReturned) {
  fs::path node = tmp / "n/node";
  write_file(node, "not executable");
  write_file(home / "launch.json", R"({"node":")" + node.string() + R"(","cli":""})");

  // "logs" cannot be made: the error's text.
  write_file(home / "logs", "a file where the folder goes");
  EXPECT_EQ(start_via(Via::Direct).error(), "Not a directory");
  fs::remove(home / "logs");

  // The program cannot be spawned.
  EXPECT_EQ(start_via(Via::Direct).error(), "Permission denied");

  // The log cannot be opened.
  fs::remove(log());
  // A folder in the log's place makes opening it fail with EISDIR.
  fs::create_directories(log());
  EXPECT_EQ(start_via(Via::Direct).error(), "Is a directory");
}

// With an agent present, Via::Direct still starts node itself, and the log's first line is a note
// saying so.
TEST_F(LaunchTest, DirectStartBesideAnAgentIsNoted) {
  fs::path rt = make_runtime(true);
  BUNDLE.set({rt, false});
  ASSERT_TRUE(start_via(Via::Direct));
  wait_for_started_and_reaped();
  std::string text = read_file(log());
  EXPECT_TRUE(text.starts_with("quarn: starting quarn directly, as Quarn.app's child\n")) << text;
  EXPECT_NE(text.find("node args: " + (rt / "quarn/cli.mjs").string() + " start\n"), std::string::npos) << text;
}

// With no agent executable, Via::Agent falls back to the direct start without a note, so the log
// begins with the fake node's own output.
TEST_F(LaunchTest, BundleWithoutAgentStartsDirectlyWithoutANote) {
  fs::path rt = make_runtime(false);
  BUNDLE.set({rt, false});
  ASSERT_TRUE(start_via(Via::Agent));
  wait_for_started_and_reaped();
  std::string text = read_file(log());
  EXPECT_TRUE(text.starts_with("node args: ")) << text;
}

TEST_F(LaunchTest, AgentStartInItsOwnSessionWithBothStreamsInTheLog) {
  fs::path rt = make_runtime(true);
  fs::path bin = home / "bin/quarn";
  write_script(bin, "exit 0\n");
  BUNDLE.set({rt, false});
  INSTALLED.set({rt, bin, "b"});
  // A quarantined agent: the start clears it.
  const fs::path app = rt / "Quarn Agent.app";
  // Setting the attribute fails on file systems without user extended attributes; the quarantine
  // checks at the end run only when both were set.
  bool xattrs = ::setxattr(app.c_str(), sys::kQuarantineAttribute, "q", 1, 0) == 0 &&
                ::setxattr(agent_exe(rt).c_str(), sys::kQuarantineAttribute, "q", 1, 0) == 0;
  // An old log is rotated on the way.
  write_file(log(), std::string(kLogRotateBytes + 1, 'x'));

  ASSERT_TRUE(start_via(Via::Agent));
  std::uint32_t pid = wait_for_started_and_reaped();
  std::string text = read_file(log());
  EXPECT_NE(text.find("agent args: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("agent session: " + std::to_string(pid) + " pid: " + std::to_string(pid)), std::string::npos)
      << "a session of its own: " << text;
  EXPECT_NE(text.find("agent stable: " + bin.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("agent stderr\n"), std::string::npos) << text;
  // The agent is started in its own session with no arguments and QUARN_STABLE_BIN set to the
  // installed script, and both its streams reach the log; the daemon is left for the agent to
  // start.
  EXPECT_EQ(text.find("node args"), std::string::npos) << "the agent starts the daemon, not us";
  EXPECT_EQ(fs::file_size(log().string() + ".1"), kLogRotateBytes + 1);
  EXPECT_EQ(mode_of(log()), 0600u);
  if (xattrs) {
    char buf[8];
    EXPECT_LT(::lgetxattr(app.c_str(), sys::kQuarantineAttribute, buf, sizeof buf), 0);
    EXPECT_LT(::lgetxattr(agent_exe(rt).c_str(), sys::kQuarantineAttribute, buf, sizeof buf), 0);
  }
}

TEST_F(LaunchTest, AgentWithoutInstalledScriptGetsNoStableBin) {
  fs::path rt = make_runtime(true);
  BUNDLE.set({rt, false});
  // Clearing the variable in this process means "unset" in the log shows that the launcher passed
  // none when no script is installed.
  ScopedEnv clear("QUARN_STABLE_BIN", std::nullopt);
  ASSERT_TRUE(start_via(Via::Agent));
  wait_for_started_and_reaped();
  EXPECT_NE(read_file(log()).find("agent stable: unset\n"), std::string::npos) << read_file(log());
}

TEST_F(LaunchTest, AgentThatCannotOpenIsNotedAndStillSucceeds) {
  fs::path rt = make_runtime(true);
  // Without execute permission the agent cannot start; start_via still reports success and writes
  // the reason into the log as a note.
  fs::permissions(agent_exe(rt), fs::perms::owner_read | fs::perms::owner_write);
  BUNDLE.set({rt, false});
  ASSERT_TRUE(start_via(Via::Agent));
  EXPECT_EQ(read_file(log()), "quarn: Quarn Agent didn't open (Permission denied)\n");

  // A log that cannot be opened: still success, and no daemon is started
  // in the agent's place.
  fs::remove(log());
  fs::create_directory(log());
  fs::permissions(agent_exe(rt), fs::perms::owner_all);
  // Even with the log path taken by a folder, the agent start reports success.
  EXPECT_TRUE(start_via(Via::Agent));
}

// A log of exactly kLogRotateBytes is not rotated by open_log; opening it only narrows its mode
// from 0644 to 0600.
TEST_F(LaunchTest, OpenLogRotatesOnlyPastOneMebibyteAndKeepsMode0600) {
  fs::create_directories(home / "logs");
  write_file(log(), std::string(kLogRotateBytes, 'a'));
  fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  {
    auto fd = open_log(log());
    ASSERT_TRUE(fd) << fd.error();
  }
  EXPECT_EQ(fs::file_size(log()), kLogRotateBytes) << "exactly 1 MiB stays";
  EXPECT_FALSE(fs::exists(log().string() + ".1"));
  EXPECT_EQ(mode_of(log()), 0600u);

  write_file(log().string() + ".1", "older");
  note(log(), "x");  // now 1048578 bytes
  // The first note takes the log past the bound (kLogRotateBytes plus "x" and its newline), so
  // this second note first rotates it over the existing .1, leaving only itself in the new log.
  note(log(), "quarn: hello");
  EXPECT_EQ(fs::file_size(log().string() + ".1"), kLogRotateBytes + 2);
  EXPECT_EQ(read_file(log()), "quarn: hello\n");
  EXPECT_EQ(mode_of(log()), 0600u);

  // Appending, never truncating, even with a stale offset elsewhere.
  auto a = open_log(log());
  auto b = open_log(log());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(::write(a->get(), "1\n", 2), 2);
  ASSERT_EQ(::write(b->get(), "2\n", 2), 2);
  EXPECT_EQ(read_file(log()), "quarn: hello\n1\n2\n");

  // open_log makes no missing folders and returns the errno text; note drops the failure and
  // creates nothing.
  EXPECT_EQ(open_log(tmp / "missing/dir/log").error(), "No such file or directory");
  note(tmp / "missing/dir/log", "ignored");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST_F(LaunchTest, LogStartWritesANoteIntoTheHome) {
  // With the home removed, log_start makes the home and its logs folder again before writing.
  fs::remove_all(home);
  log_start("quarn: adopted ~/.corvel");
  EXPECT_EQ(read_file(log()), "quarn: adopted ~/.corvel\n");
  EXPECT_EQ(mode_of(log()), 0600u);
  {
    // A home that cannot hold "logs": nothing happens.
    ScopedEnv h("QUARN_HOME", (tmp / "file-home").string());
    write_file(tmp / "file-home", "");
    log_start("lost");
    EXPECT_EQ(read_file(tmp / "file-home"), "");
  }
}

struct CommandCase {
  const char* what;
  const char* script;
  // In seconds: a limit of 1 gives "timed out after 1 s".
  unsigned limit;
  Result<std::string> expected;
};

// Success returns stdout with surrounding white space trimmed. A failure reports trimmed stderr,
// else stdout, else the exit status; a signal has its own text. cat returns at once because stdin
// is null. Invalid UTF-8 on stdout reads as empty, and on stderr falls back to stdout.
TEST(RunCommandWithTimeout, Table) {
  const CommandCase cases[] = {
      {"success", "printf '  out\\n\\n'; echo e >&2", 10, "out"},
      {"both streams, status 3", "echo ' out '; echo ' err ' >&2; exit 3", 10, fail("err")},
      {"stdout only, status 3", "echo ' out '; exit 3", 10, fail("out")},
      {"nothing, status 3", "exit 3", 10, fail("exit status 3")},
      {"white space only", "echo '   '; echo >&2; exit 4", 10, fail("exit status 4")},
      {"signal", "kill -TERM $$", 10, fail("terminated by a signal")},
      {"stdin is null", "cat; echo done", 10, "done"},
      {"not UTF-8 reads as empty", "printf 'a\\377'; exit 0", 10, ""},
      {"not UTF-8 stderr falls back", "printf 'o'; printf '\\377' >&2; exit 1", 10, fail("o")},
      {"timed out", "sleep 30", 1, fail("timed out after 1 s")},
      // A grandchild that keeps stdout open is waited for no longer than
      // the limit; what came is used.
      {"held pipe", "sleep 3 & echo hi", 1, "hi"},
  };
  for (const auto& c : cases) {
    sys::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", c.script};
    EXPECT_EQ(run_command_with_timeout(std::move(cmd), c.limit), c.expected) << c.what;
  }
}

TEST(RunCommandWithTimeout, TimedOutCommandIsKilledAndReaped) {
  TempDir tmp;
  sys::Command cmd;
  cmd.program = "/bin/sh";
  // The shell execs sleep, so the recorded pid is the very process the runner must end; its
  // absence after the time-out shows it was both killed and reaped.
  cmd.args = {"-c", "echo $$ > " + (tmp / "pid").string() + "; exec sleep 30"};
  EXPECT_EQ(run_command_with_timeout(std::move(cmd), 1).error(), "timed out after 1 s");
  auto pid = static_cast<std::uint32_t>(std::stoul(read_file(tmp / "pid")));
  EXPECT_FALSE(sys::process_exists(pid));
}

TEST(RunCommandWithTimeout, SpawnErrorsAndEnvironment) {
  sys::Command missing;
  missing.program = "/nonexistent/tool";
  // A program that cannot be spawned gives the errno text, and entries in env reach the child's
  // environment.
  EXPECT_EQ(run_command_with_timeout(std::move(missing), 10).error(), "No such file or directory");

  sys::Command env;
  env.program = "/bin/sh";
  env.args = {"-c", "echo \"$QUARN_STABLE_BIN\""};
  env.env = {{"QUARN_STABLE_BIN", "/h/.quarn/bin/quarn"}};
  EXPECT_EQ(run_command_with_timeout(std::move(env), 10), "/h/.quarn/bin/quarn");
}

TEST(ClearQuarantine, WholeTreeButNotThroughLinks) {
  TempDir tmp;
  fs::path app = tmp / "Quarn Agent.app";
  write_file(app / "Contents/MacOS/quarn-agent", "");
  write_file(app / "Contents/Info.plist", "");
  write_file(tmp / "outside/file", "");
  // Symlinks inside the app point outside it; clearing must not follow them, so the outside folder
  // and file keep their mark.
  fs::create_symlink(tmp / "outside", app / "Contents/dirlink");
  fs::create_symlink(tmp / "outside/file", app / "Contents/filelink");
  const fs::path marked[] = {app, app / "Contents", app / "Contents/MacOS",
                             app / "Contents/MacOS/quarn-agent", app / "Contents/Info.plist",
                             tmp / "outside", tmp / "outside/file"};
  for (const auto& p : marked) {
    if (::setxattr(p.c_str(), sys::kQuarantineAttribute, "q", 1, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
  }
  clear_quarantine(app);
  char buf[8];
  for (const auto& p : marked) {
    // Paths under the app must have lost the attribute, and those outside must still have it.
    bool inside = p.string().starts_with(app.string());
    EXPECT_EQ(::lgetxattr(p.c_str(), sys::kQuarantineAttribute, buf, sizeof buf) >= 0, !inside) << p;
  }
  // A missing path is not an error.
  clear_quarantine(tmp / "missing");  // nothing to do, nothing fails
}

// A folder that cannot be read (here: nested past the longest path the
// system takes) is skipped, and everything beside it is still cleared.
TEST(ClearQuarantine, WhatCannotBeReadIsSkippedAndTheRestCleared) {
  TempDir tmp;
  fs::path app = tmp / "Quarn Agent.app";
  std::vector<fs::path> marked;
  for (const char* name : {"a", "m", "z"}) {
    write_file(app / name / "file", "");
    marked.push_back(app / name);
    marked.push_back(app / name / "file");
  }
  // Made one level at a time, relative to the one above: a path this long
  // cannot be named whole.
  sys::Fd dir(::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // Twenty levels of 250-byte names plus slashes make a path of more than 5000 bytes, past Linux's
  // 4096-byte PATH_MAX, so each level is made with mkdirat relative to the descriptor of the one
  // above.
  const std::string part(250, 'd');
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(dir.get(), part.c_str(), 0700), 0);
    // Reassigning dir closes the previous level's descriptor.
    dir = sys::Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
  }
  for (const auto& p : marked) {
    if (::setxattr(p.c_str(), sys::kQuarantineAttribute, "q", 1, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
  }
  clear_quarantine(app);
  char buf[8];
  for (const auto& p : marked) {
    EXPECT_LT(::lgetxattr(p.c_str(), sys::kQuarantineAttribute, buf, sizeof buf), 0) << p;
  }
  // Removed the way it was made, the temporary folder being too deep to
  // remove by name.
  dir.reset();
  sys::Fd parent(::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<sys::Fd> chain;
  chain.push_back(std::move(parent));
  for (int depth = 0; depth < 20; ++depth) {
    chain.push_back(sys::Fd(::openat(chain.back().get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  }
  for (int depth = 19; depth >= 0; --depth) {
    // chain[depth] is the parent of level depth, so starting at 19 removes the deepest folder
    // first, while it is empty.
    EXPECT_EQ(::unlinkat(chain[depth].get(), part.c_str(), AT_REMOVEDIR), 0);
  }
}

}  // namespace
}  // namespace quarn
