// The quit request against a daemon that ignores SIGTERM: SIGKILL follows
// 10 seconds later, then the agent ends. Slow by nature, so a test program
// of its own that runs beside the others.

#include <csignal>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

using namespace agent_test;

TEST(QuitRequest, ADaemonIgnoringTermIsKilledAfterTenSeconds) {
  TempDir dir;
  fs::path runtime = dir / "runtime";
  fs::create_directories(runtime / "quarn");
  write_file(runtime / "quarn" / "cli.mjs", "// daemon\n");
  fs::create_symlink(child_exe(), runtime / "node");
  auto exe = make_agent_bundle(runtime, protocol_key);
  fs::path report = dir / "report";

  auto r = start({exe.string()}, Env{{{"AGENT_CHILD_MODE", "ignore-term"}, {"AGENT_CHILD_REPORT", report.string()}}});
  ASSERT_TRUE(poll_until([&] { return report_has(report, "ready"); }, 10s));
  pid_t daemon = static_cast<pid_t>(std::stol(report_value(report, "pid").value_or("0")));

  auto asked = std::chrono::steady_clock::now();
  kill(r.pid, SIGHUP);
  ASSERT_TRUE(poll_until([&] { return report_has(report, "TERM"); }, 5s)) << "SIGTERM first";
  EXPECT_TRUE(running(daemon));
  EXPECT_TRUE(running(r.pid)) << "the agent waits for the daemon";

  auto f = finish(r, 20s);
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(f.status, 0);
  EXPECT_GE(waited, 9500ms) << "SIGKILL comes 10 seconds after the request";
  EXPECT_FALSE(running(daemon));
}
