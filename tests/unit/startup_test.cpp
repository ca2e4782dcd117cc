// The daemon and first-window threads of a launch, with fake hooks.

#include "startup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/support.hpp"
#include "util/guarded.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// Records what the threads did, in order.
struct Record {
  Guarded<std::vector<std::string>> log;
  std::vector<std::string> copy() const { return log.copy(); }
  void add(std::string line) {
    log.with_lock([&](auto& v) { v.push_back(std::move(line)); });
  }
  bool has(size_t n) const { return log.with_lock([&](auto& v) { return v.size() >= n; }); }
};

// A takeover that waits until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
};

StartupHooks hooks(std::shared_ptr<Record> rec, std::function<Takeover()> outcome, Status opened = {}) {
  StartupHooks h;
  h.post = [rec](const std::string& title, const std::string& body) { rec->add("post " + title + ": " + body); };
  h.open_first = [rec, opened] {
    rec->add("open");
    return opened;
  };
  h.takeover = [rec, outcome](const std::string& build, const std::filesystem::path& node) {
    rec->add("takeover " + build + " " + node.string());
    return outcome();
  };
  return h;
}

TEST(StartBundled, FailureIsPostedThenTheWindowOpens) {
  auto rec = std::make_shared<Record>();
  start_bundled(hooks(rec, [] { return Takeover{Failed{"it broke"}}; }), "/rt", "b1", true);
  ASSERT_TRUE(poll_until([&] { return rec->has(3); }, 10s));
  EXPECT_EQ(rec->copy(), (std::vector<std::string>{"takeover b1 /rt/node", "post Quarn couldn't start: it broke",
                                                   "open"}));
}

TEST(StartBundled, SuccessOpensTheWindowWithoutNotice) {
  for (Takeover t : {Takeover{Ours{}}, Takeover{Started{}}, Takeover{Replaced{}}}) {
    auto rec = std::make_shared<Record>();
    start_bundled(hooks(rec, [t] { return t; }), "/rt", "b1", true);
    ASSERT_TRUE(poll_until([&] { return rec->has(2); }, 10s));
    EXPECT_EQ(rec->copy(), (std::vector<std::string>{"takeover b1 /rt/node", "open"}));
  }
}

// The first window waits for the daemon thread's signal, not for the limit.
TEST(StartBundled, WindowWaitsForTheDaemonThread) {
  auto rec = std::make_shared<Record>();
  auto gate = std::make_shared<Gate>();
  start_bundled(hooks(rec, [gate] { gate->wait(); return Takeover{Started{}}; }), "/rt", "b1", true);
  ASSERT_TRUE(poll_until([&] { return rec->has(1); }, 10s));
  // Well within the 4 s limit: no window yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec->copy().size(), 1u);
  gate->release();
  ASSERT_TRUE(poll_until([&] { return rec->has(2); }, 10s));
  EXPECT_EQ(rec->copy().back(), "open");
}

TEST(StartBundled, NoHeldWindowNoWindowThread) {
  auto rec = std::make_shared<Record>();
  start_bundled(hooks(rec, [] { return Takeover{Ours{}}; }), "/rt", "b1", false);
  ASSERT_TRUE(poll_until([&] { return rec->has(1); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec->copy(), std::vector<std::string>{"takeover b1 /rt/node"});
}

TEST(OpenAfter, LimitAndClosedChannelEndTheWait) {
  auto rec = std::make_shared<Record>();
  auto h = hooks(rec, [] { return Takeover{Ours{}}; }, fail("no display"));

  // Never signalled: the limit ends the wait.
  std::promise<void> kept;
  auto t0 = std::chrono::steady_clock::now();
  open_after(kept.get_future(), 200ms, h);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(rec->copy(), (std::vector<std::string>{"open", "post Quarn couldn't open a window: no display"}));

  // The sender went away unsent: no waiting for the limit.
  std::future<void> orphan;
  {
    std::promise<void> dropped;
    orphan = dropped.get_future();
  }
  t0 = std::chrono::steady_clock::now();
  open_after(std::move(orphan), 60s, h);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(rec->copy().size(), 4u);
}

}  // namespace
}  // namespace quarn::testing
