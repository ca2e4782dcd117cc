// Keep mode: the launcher's output and statuses, the keeper's session and
// descriptors, the holder's start and end, and the check interval.

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "agent_fixture.hpp"

using namespace agent_test;

namespace {

class Keep : public ::testing::Test {
 protected:
  // The keeper is detached from the launcher and becomes an orphan. Making the whole test process
  // a subreaper once lets it reparent here, where wait_exit can reap it.
  static void SetUpTestSuite() { become_subreaper(); }

  void SetUp() override { exe_ = make_agent_bundle(dir_.path(), protocol_key); }

  std::vector<std::string> keep_args(const std::string& mode) {
    // The holder runs child_exe with argv[0] "quarn-holder"; the mode and report reach the child
    // as its arguments.
    return {exe_.string(), "--keep", log_.string(), "quarn-holder", child_exe().string(), mode, report_.string()};
  }

  // Runs the launcher and returns the holder's pid.
  pid_t launch(const std::string& mode, const Env& env = {}, const fs::path& report = {}) {
    auto args = keep_args(mode);
    // A separate report lets several holders run at once.
    if (!report.empty()) args.back() = report.string();
    auto r = run(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The launcher prints only the holder's pid, with no line feed; the regex also rejects a
    // leading zero.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[1-9][0-9]*"))) << "pid without a line feed: [" << r.out << "]";
    // An empty output gives -1, which the callers' ASSERT_GT rejects.
    return r.out.empty() ? -1 : static_cast<pid_t>(std::stol(r.out));
  }

  pid_t keeper_of(pid_t holder) { return parent_of(holder).value_or(-1); }

  TempDir dir_;
  fs::path exe_;
  fs::path log_ = dir_ / "holder.log";
  fs::path report_ = dir_ / "report";
};

TEST_F(Keep, TheKeeperStandsAloneAndTheHolderWritesToTheLog) {
  // A descriptor the daemon left open must reach neither keeper nor holder.
  int stray = open((dir_ / "stray").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(stray, 0);
  pid_t holder = launch("print");
  close(stray);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(poll_until([&] { return report_has(report_, "ready"); }, 10s));
  EXPECT_EQ(report_value(report_, "pid"), std::to_string(holder));

  EXPECT_EQ(cmdline(holder), (std::vector<std::string>{"quarn-holder", "print", report_.string()}));
  pid_t keeper = keeper_of(holder);
  // The keeper re-runs the agent with "--kept" in place of "--keep" and the other arguments
  // unchanged.
  std::vector<std::string> kept{exe_.string(), "--kept", log_.string(), "quarn-holder", child_exe().string(),
                                "print", report_.string()};
  EXPECT_EQ(cmdline(keeper), kept);
  EXPECT_EQ(session_of(keeper), keeper) << "the keeper leads a session of its own";
  EXPECT_NE(session_of(keeper), getsid(0));

  auto keeper_fds = fd_targets(keeper);
  // Descriptor 3 is the pidfd; its link text names it. The stray descriptor is absent.
  ASSERT_EQ(keeper_fds.size(), 4u) << ::testing::PrintToString(keeper_fds);
  EXPECT_EQ(keeper_fds[0], "0 -> /dev/null");
  EXPECT_EQ(keeper_fds[1], "1 -> /dev/null");
  EXPECT_EQ(keeper_fds[2], "2 -> " + log_.string());
  EXPECT_NE(keeper_fds[3].find("pidfd"), std::string::npos) << keeper_fds[3];
  // The holder reports only 0, 1 and 2, so neither the pidfd nor the stray descriptor reaches it.
  EXPECT_EQ(report_value(report_, "fds"), "0 1 2");
  auto holder_fds = fd_targets(holder);
  EXPECT_EQ(holder_fds[0], "0 -> /dev/null");
  EXPECT_EQ(holder_fds[1], "1 -> " + log_.string());
  EXPECT_EQ(holder_fds[2], "2 -> " + log_.string());

  ASSERT_TRUE(poll_until(
      [&] {
        auto text = read_file(log_);
        return text.find("holder-out\n") != std::string::npos && text.find("holder-err\n") != std::string::npos;
      },
      10s));
  struct stat st;
  // The log is created with mode 0600.
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Hang-up, interrupt and terminate leave the keeper alone.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) kill(keeper, sig);
  EXPECT_TRUE(running(holder));
  kill(holder, SIGKILL);
  // The keeper ends with the holder's status; as an orphan it is reaped here.
  EXPECT_EQ(wait_exit(keeper, 10s), 137);
}

// The keeper's status follows the holder's: its exit code, or 128 plus the signal. Each case reaps
// one keeper through -1, because the keeper's pid can't be found once a quick holder is gone.
TEST_F(Keep, TheKeeperEndsWithTheHoldersStatus) {
  struct Case {
    const char* mode;
    int signal;  // sent by the test; 0: the holder ends by itself
    int status;
  };
  for (auto c : {Case{"exit:3", 0, 3}, Case{"exit:0", 0, 0}, Case{"selfkill", 0, 137}, Case{"wait", SIGKILL, 137},
                 Case{"wait", SIGTERM, 143}}) {
    fs::remove(report_);
    pid_t holder = launch(c.mode);
    ASSERT_GT(holder, 0);
    // A quick holder may be gone with its keeper already; the keeper, an
    // orphan, is this test's to reap.
    ASSERT_TRUE(poll_until([&] { return report_has(report_, "ready"); }, 10s));
    if (c.signal) kill(holder, c.signal);
    EXPECT_EQ(wait_exit(-1, 10s), c.status) << c.mode;
  }
}

TEST_F(Keep, AMissingHolderProgram) {
  fs::path missing = dir_ / "missing";
  auto r = run({exe_.string(), "--keep", log_.string(), "quarn-holder", missing.string(), "arg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The launcher prints no pid and points to the log, and the exec error itself goes into the log.
  EXPECT_EQ(r.err, "quarn-agent: the holder didn't start (see " + log_.string() + ")\n");
  EXPECT_EQ(read_file(log_), "quarn-agent: can't start " + missing.string() + ": No such file or directory\n");
  EXPECT_EQ(wait_exit(-1, 10s), 1) << "the keeper ends with 1";
}

TEST_F(Keep, ALogThatCannotBeOpened) {
  fs::path log = dir_ / "no-such-folder" / "log";
  auto r = run({exe_.string(), "--keep", log.string(), "quarn-holder", child_exe().string(), "exit:0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quarn-agent: can't start the keeper: No such file or directory\n");
}

// The time-out of the poll a keeper is blocked in, from /proc/PID/syscall.
std::optional<long> poll_timeout(pid_t pid) {
#ifdef SYS_poll
  // The file gives the system call number and then its arguments in hex; for poll the third
  // argument is the time-out. When the keeper is not blocked in poll, the first token differs and
  // nullopt is returned.
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  std::string nr, fds, nfds, timeout;
  if (!(in >> nr >> fds >> nfds >> timeout) || nr != std::to_string(SYS_poll)) return std::nullopt;
  return static_cast<long>(std::stoll(timeout, nullptr, 16));
#else
  (void)pid;
  return std::nullopt;
#endif
}

TEST_F(Keep, TheCheckIntervalComesFromTheEnvironment) {
#ifndef SYS_poll
  GTEST_SKIP() << "reads poll's time-out from /proc/PID/syscall, which needs the poll system call";
#endif
  struct Case {
    std::optional<std::string> value;
    long ms;
  };
  // Unset, empty, zero, negative, non-numeric and unit-suffixed values all fall back to 10000 ms;
  // plain positive integers are used as they are.
  std::vector<Case> cases = {{std::nullopt, 10000}, {"", 10000},   {"0", 10000},   {"-5", 10000},
                             {"abc", 10000},        {"250ms", 10000}, {"250", 250}, {"1500", 1500}};
  std::vector<pid_t> holders;
  for (size_t i = 0; i < cases.size(); ++i) {
    // All holders start before any is checked, so they run side by side. A nullopt value unsets
    // the variable even if the test's environment has it.
    holders.push_back(launch("wait", Env{{{"QUARN_KEEPER_POLL_MS", cases[i].value}}},
                             dir_ / ("report" + std::to_string(i))));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    pid_t keeper = keeper_of(holders[i]);
    std::optional<long> seen;
    // Sampling every 5 ms catches the keeper while it is blocked in poll.
    EXPECT_TRUE(poll_until([&] { return (seen = poll_timeout(keeper)).has_value(); }, 10s, 5ms));
    EXPECT_LE(seen.value_or(-1), cases[i].ms) << cases[i].value.value_or("(unset)");
    EXPECT_GE(seen.value_or(-1), cases[i].ms - 200) << cases[i].value.value_or("(unset)");
  }
  for (pid_t h : holders) kill(h, SIGKILL);
  // Keepers end in no fixed order, so each of them is reaped through -1 and must show 137.
  for (size_t i = 0; i < holders.size(); ++i) EXPECT_EQ(wait_exit(-1, 10s), 137);
}

}  // namespace
