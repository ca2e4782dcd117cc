// The daemon and first-window threads of a launch, with fake hooks.

#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime.hpp"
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
  void clear() { log.replace({}); }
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
  h.hold_first_window = [rec] { rec->add("hold"); };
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

// Whether every start-up thread has ended: each holds a copy of the hooks,
// and with them a share of the record, until it ends.
bool threads_done(const std::shared_ptr<Record>& rec) { return rec.use_count() == 1; }

// The first window waits for the daemon thread's signal, not for the limit:
// the window opens only once the held takeover has been let go.
TEST(StartBundled, WindowWaitsForTheDaemonThread) {
  auto rec = std::make_shared<Record>();
  auto gate = std::make_shared<Gate>();
  auto h = hooks(rec, [gate] { gate->wait(); return Takeover{Started{}}; });
  h.open_first = [rec, gate] {
    std::lock_guard l(gate->m);
    rec->add(gate->open ? "open after the takeover" : "open during the takeover");
    return Status{};
  };
  start_bundled(std::move(h), "/rt", "b1", true);
  ASSERT_TRUE(poll_until([&] { return rec->has(1); }, 10s));
  gate->release();
  ASSERT_TRUE(poll_until([&] { return threads_done(rec); }, 10s));
  EXPECT_EQ(rec->copy(), (std::vector<std::string>{"takeover b1 /rt/node", "open after the takeover"}));
}

TEST(StartBundled, NoHeldWindowNoWindowThread) {
  auto rec = std::make_shared<Record>();
  start_bundled(hooks(rec, [] { return Takeover{Ours{}}; }), "/rt", "b1", false);
  ASSERT_TRUE(poll_until([&] { return threads_done(rec); }, 10s));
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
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

// The runtime step of the set-up step, over a bundle in a temporary folder.
class FindRuntime : public ::testing::Test {
 protected:
  FindRuntime() {
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
  }
  ~FindRuntime() override {
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
  }

  // A complete runtime under `at`/Quarn.app; returns its resources folder.
  fs::path make_bundle(const fs::path& at) {
    fs::path resources = at / "Quarn.app/Contents/Resources";
    write_file(resources / "runtime/BUILD", "  b7\n");
    write_file(resources / "runtime/node", "");
    write_file(resources / "runtime/quarn/cli.mjs", "");
    return resources;
  }

  RuntimeFound find(RuntimeSearch search, std::function<Takeover()> outcome = [] { return Takeover{Ours{}}; }) {
    return find_runtime_and_start(search, hooks(rec, std::move(outcome)));
  }

  TempDir tmp;
  ScopedEnv home{"QUARN_HOME", (tmp / "home").string()};
  std::shared_ptr<Record> rec = std::make_shared<Record>();
};

TEST_F(FindRuntime, FromTheBundleStartsAndHoldsTheWindow) {
  fs::path resources = make_bundle(tmp / "Applications");
  // As the shell gives it: beside the executable's folder.
  auto found = find({resources.parent_path() / "MacOS/../Resources/", std::nullopt, true, std::nullopt});
  EXPECT_TRUE(found.runtime_found);
  EXPECT_TRUE(found.hold_first_window);
  ASSERT_TRUE(BUNDLE.is_set());
  EXPECT_EQ(BUNDLE.get()->runtime, resources / "runtime");
  EXPECT_FALSE(BUNDLE.get()->translocated);
  ASSERT_TRUE(INSTALLED.is_set());
  EXPECT_EQ(INSTALLED.get()->stable_bin, tmp / "home/bin/quarn");
  EXPECT_EQ(INSTALLED.get()->build, "b7");
  EXPECT_TRUE(fs::is_regular_file(tmp / "home/bin/quarn"));
  ASSERT_TRUE(poll_until([&] { return rec->has(3); }, 10s));
  auto log = rec->copy();
  EXPECT_EQ(log[0], "hold");
  EXPECT_EQ(log[1], "takeover b7 " + (resources / "runtime/node").string());
  EXPECT_EQ(log[2], "open");
}

// Autostarted: the daemon is started, no window is held or opened.
TEST_F(FindRuntime, NotHeldStartsOnlyTheDaemon) {
  auto found = find({make_bundle(tmp / "A"), std::nullopt, false, std::nullopt});
  EXPECT_TRUE(found.runtime_found);
  EXPECT_FALSE(found.hold_first_window);
  ASSERT_TRUE(poll_until([&] { return threads_done(rec); }, 10s));
  EXPECT_EQ(rec->copy().size(), 1u);
  EXPECT_TRUE(rec->copy()[0].starts_with("takeover b7 "));
}

TEST_F(FindRuntime, NoRuntime) {
  // No resources folder, running from inside a bundle: told to move it.
  auto found = find({std::nullopt, tmp / "Q.app/Contents/MacOS/quarn-desktop", true, std::nullopt});
  EXPECT_FALSE(found.runtime_found);
  EXPECT_FALSE(found.hold_first_window);
  EXPECT_EQ(rec->copy(), std::vector<std::string>{
                             "post Quarn can't find its runtime: Move Quarn to Applications and open it again."});

  // Not from a bundle: nothing to tell.
  rec->clear();
  found = find({std::nullopt, tmp / "build/quarn-desktop", true, std::nullopt});
  EXPECT_FALSE(found.hold_first_window);
  EXPECT_TRUE(rec->copy().empty());

  // A resources folder whose runtime has a blank BUILD.
  fs::path resources = make_bundle(tmp / "B");
  write_file(resources / "runtime/BUILD", " \n");
  found = find({resources, std::nullopt, true, std::nullopt});
  EXPECT_FALSE(found.runtime_found);
  EXPECT_FALSE(found.hold_first_window);
  EXPECT_FALSE(BUNDLE.is_set());
  EXPECT_TRUE(rec->copy().empty());
}

TEST_F(FindRuntime, TranslocatedStartsNothing) {
  fs::path resources = make_bundle(tmp / "AppTranslocation/X1");
  auto found = find({resources, std::nullopt, true, std::nullopt});
  EXPECT_TRUE(found.runtime_found);
  EXPECT_FALSE(found.hold_first_window);
  ASSERT_TRUE(BUNDLE.is_set());
  EXPECT_TRUE(BUNDLE.get()->translocated);
  EXPECT_FALSE(INSTALLED.is_set());
  EXPECT_EQ(rec->copy(), std::vector<std::string>{"post Move Quarn to Applications: Drag Quarn into your "
                                                  "Applications folder, then open it again."});
}

TEST_F(FindRuntime, HomeProblemStartsNothing) {
  auto found = find({make_bundle(tmp / "A"), std::nullopt, true, "the old home is in use"});
  EXPECT_TRUE(found.runtime_found);
  EXPECT_FALSE(found.hold_first_window);
  EXPECT_FALSE(INSTALLED.is_set());
  EXPECT_EQ(rec->copy(), std::vector<std::string>{"post Quarn couldn't start: the old home is in use"});
}

// The command scripts cannot be written: told, and the start goes on.
TEST_F(FindRuntime, CommandScriptFailureIsPostedAndStartGoesOn) {
  write_file(tmp / "home", "a file where the home should be");
  auto found = find({make_bundle(tmp / "A"), std::nullopt, true, std::nullopt});
  EXPECT_TRUE(found.hold_first_window);
  EXPECT_FALSE(INSTALLED.is_set());
  ASSERT_TRUE(poll_until([&] { return rec->has(4); }, 10s));
  auto log = rec->copy();
  EXPECT_TRUE(log[0].starts_with("post Quarn couldn't set up the quarn command: ")) << log[0];
  EXPECT_GT(log[0].size(), std::string("post Quarn couldn't set up the quarn command: ").size());
  EXPECT_EQ(log[1], "hold");
  EXPECT_EQ(log[3], "open");
}

}  // namespace
}  // namespace quarn::testing
