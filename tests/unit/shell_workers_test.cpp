// The shell's workers: slow jobs do not hold up short ones, the pool keeps
// its bound, and idle workers end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shell/testing/fake_shell.hpp"
#include "shell/workers.hpp"
#include "support/support.hpp"

namespace quarn::shell {
namespace {

using namespace std::chrono_literals;
using quarn::testing::poll_until;

// Jobs that block until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Twelve calls stuck (a password prompt, a slow daemon start) and a short
// call after them: the short one runs at once, through `App::spawn`.
TEST(Workers, BlockedJobsDoNotStarveAShortOne) {
  testing::FakeShell shell;
  ASSERT_TRUE(shell.start());
  App app = shell.app();
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 12; ++i) app.spawn([gate] { gate->wait(); });
  ASSERT_TRUE(poll_until([&] { return gate->waiting == 12; }, 10s));
  std::atomic<bool> ran{false};
  app.spawn([&] { ran = true; });
  EXPECT_TRUE(poll_until([&] { return ran.load(); }, 10s));
  gate->release();
  EXPECT_TRUE(poll_until([&] { return gate->waiting == 0; }, 10s));
}

TEST(Workers, BoundedAndIdleWorkersEnd) {
  WorkerPool pool(3, 50ms);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 4; ++i) pool.spawn([gate] { gate->wait(); });
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  ASSERT_TRUE(poll_until([&] { return gate->waiting == 3; }, 10s));
  EXPECT_EQ(pool.threads(), 3u) << "no more threads than the bound";
  EXPECT_FALSE(ran) << "beyond the bound, jobs queue";
  gate->release();
  EXPECT_TRUE(poll_until([&] { return ran.load() && gate->waiting == 0; }, 10s));
  // Idle for longer than the limit, every worker ends; new work starts one.
  EXPECT_TRUE(poll_until([&] { return pool.threads() == 0; }, 10s));
  std::atomic<bool> again{false};
  pool.spawn([&] { again = true; });
  EXPECT_TRUE(poll_until([&] { return again.load(); }, 10s));
}

}  // namespace
}  // namespace quarn::shell
