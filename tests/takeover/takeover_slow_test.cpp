// The cases that wait out the real limits (10 s for a foreign daemon to stop,
// 8 s + 15 s for a start). Each runs as a CTest entry of its own so that they
// run side by side.

#include <chrono>
#include <variant>

#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "harness.hpp"
#include "runtime.hpp"

namespace quarn::testing {
namespace {

const std::string kBuildId = "0.1.24+takeover";

std::string hung_text(pid_t pid) {
  return "A Quarn process (pid " + std::to_string(pid) +
         ") seems hung: it holds the lock but doesn't answer. Quit it and open Quarn again.";
}

std::string message(const Takeover& outcome) {
  return std::holds_alternative<Failed>(outcome) ? std::get<Failed>(outcome).message : "(not failed)";
}

class SlowTest : public DaemonTest {};

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The limits are bounded from both sides, so that a changed limit shows;
// the upper bounds leave room for a loaded machine, as limits are not speed
// targets.

// Ours answers but never gets a port: awaited for 15 s, never signalled.
TEST_F(SlowTest, OursWithoutPortIsNeverSignalled) {
  TestRuntime ours = make_runtime(tmp_ / "rt", kBuildId, {{"build", kBuildId}, {"port", nullptr}});
  BUNDLE.set(Bundle{ours.dir, false});
  pid_t pid = run_daemon(ours);
  ASSERT_TRUE(wait_answering());

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message(takeover(kBuildId, ours.node())), hung_text(pid));
  // The 15 s wait for a port.
  EXPECT_GE(seconds_since(start), 15.0);
  EXPECT_LE(seconds_since(start), 15.0 * 1.5);
  EXPECT_EQ(count_events(home_, "term"), 0);
  EXPECT_EQ(count_events(home_, "start"), 1);
  EXPECT_EQ(answering_build(), kBuildId);
}

// A foreign daemon that ignores SIGTERM is signalled once, then reported.
TEST_F(SlowTest, ForeignIgnoringTermIsReported) {
  TestRuntime ours = make_runtime(tmp_ / "rt", kBuildId, {{"build", kBuildId}});
  TestRuntime old = make_runtime(tmp_ / "old", "old", {{"build", "old"}, {"ignore_term", true}});
  BUNDLE.set(Bundle{ours.dir, false});
  pid_t pid = run_daemon(old);
  ASSERT_TRUE(wait_answering());

  const std::string p = std::to_string(pid);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message(takeover(kBuildId, ours.node())),
            "Another Quarn (pid " + p + ") is running and couldn't be stopped. Stop it with: kill " + p +
                " (your agents keep running), then open Quarn again.");
  // The 10 s given to a foreign daemon to stop.
  EXPECT_GE(seconds_since(start), 10.0);
  EXPECT_LE(seconds_since(start), 10.0 * 1.5);
  EXPECT_EQ(count_events(home_, "term", pid), 1);
  EXPECT_EQ(count_events(home_, "start"), 1);
}

// Without an agent application, `start` launches directly, and once more
// when nothing answered and no start is evident; then gives up.
TEST_F(SlowTest, NothingStartsTwoDirectLaunches) {
  TestRuntime ours = make_runtime(tmp_ / "rt", kBuildId, {{"exit_at_once", true}});
  BUNDLE.set(Bundle{ours.dir, false});

  auto begin = std::chrono::steady_clock::now();
  auto result = start();
  // 8 s for the first start, then 15 s for the second.
  EXPECT_GE(seconds_since(begin), 23.0);
  EXPECT_LE(seconds_since(begin), 23.0 * 1.5);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Quarn didn't start within 15 seconds. See ~/.quarn/logs/desktop-start.log.");
  EXPECT_EQ(count_events(home_, "start"), 2);
}

// A started daemon that takes the lock and never answers: the start is
// evident, so nothing is launched a second time, and it is reported as hung.
TEST_F(SlowTest, HungDaemonIsReported) {
  TestRuntime ours = make_runtime(tmp_ / "rt", kBuildId, {{"build", kBuildId}, {"hang", true}});
  BUNDLE.set(Bundle{ours.dir, false});

  auto begin = std::chrono::steady_clock::now();
  auto outcome = takeover(kBuildId, ours.node());
  // 8 s for the first start, then 15 s, each ping of a hung daemon taking
  // its 1 s limit.
  EXPECT_GE(seconds_since(begin), 23.0);
  EXPECT_LE(seconds_since(begin), 23.0 * 1.5);
  auto starts = events(home_);
  ASSERT_EQ(count_events(home_, "start"), 1);
  pid_t pid = std::stoi(starts.at(0).substr(6));
  EXPECT_EQ(message(outcome), hung_text(pid));
}

}  // namespace
}  // namespace quarn::testing
