// An install killed (SIGKILL) while downloading, while unpacking and right
// after the exchange: the bundle at the path is always a complete old or new
// one, and the next install's clean-up removes what the killed one left.

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "support/support.hpp"
#include "updater/archive.hpp"
#include "updater/engine.hpp"
#include "updater_fixture.hpp"

using namespace quarn::updater;
using namespace updater_test;

namespace {

class Fault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A release with enough bytes for many download blocks.
    make_bundle(*fresh_ / "Quarn.app", "0.2.0", 4 << 20);
    feed_ = make_release(*fresh_ / "Quarn.app", "fault");
  }
  static void TearDownTestSuite() { delete fresh_; }

  void SetUp() override {
    make_bundle(bundle_, "0.1.24");
    old_ = snapshot(bundle_);
    new_ = snapshot(*fresh_ / "Quarn.app");
  }

  Ran install(const std::string& stage, int n) {
    Feed& f = Feed::get();
    return run({UPDATER_HELPER, "install", feed_, bundle_.string(), f.ca().string(), f.pubkey(), stage,
                std::to_string(n)});
  }

  static inline quarn::testing::TempDir* fresh_ = new quarn::testing::TempDir;
  static inline std::string feed_;
  quarn::testing::TempDir apps_;
  fs::path bundle_ = apps_ / "Quarn.app";
  Snapshot old_, new_;
};

TEST_F(Fault, KilledBeforeTheExchangeLeavesTheOldBundleAndTheNextInstallCleansUp) {
  for (auto [stage, n] : {std::pair{"downloading", 3}, {"extracting", 4}}) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(install(stage, n).code, 128 + SIGKILL);
    EXPECT_EQ(snapshot(bundle_), old_) << "killed while " << stage;
    EXPECT_GT(names_in(apps_.path()).size(), 1u) << "the killed install left its temporaries";

    clean_leftovers(bundle_);
    EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"});
    EXPECT_EQ(snapshot(bundle_), old_);
  }
  // And a whole install then goes through, leaving nothing else behind.
  auto r = install("none", 0);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(snapshot(bundle_), new_);
  EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"});
}

TEST_F(Fault, KilledRightAfterTheExchangeLeavesTheNewBundle) {
  // Meanwhile the bundle's path is watched: it must name a complete bundle at
  // every look.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, incomplete{0};
  std::thread watcher([&] {
    while (!stop) {
      if (!check_bundle(bundle_)) ++incomplete;
      ++looks;
    }
  });
  EXPECT_EQ(install("exchanged", 1).code, 128 + SIGKILL);
  stop = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(incomplete.load(), 0) << "the path named an incomplete bundle";

  EXPECT_EQ(snapshot(bundle_), new_);
  auto left = names_in(apps_.path());
  ASSERT_EQ(left.size(), 2u) << "the old bundle waits in the temporary folder";
  clean_leftovers(bundle_);
  EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"});
  EXPECT_EQ(snapshot(bundle_), new_);
}

// Version 0.1.24 of a program installs 0.2.0 over its own bundle, asks for
// the restart, and the restart starts 0.2.0 from the same path.
TEST(Restart, AnUpdatedProgramRestartsIntoTheNewBundle) {
  quarn::testing::TempDir apps, src, out;
  fs::path bundle = apps / "Quarn.app", fresh = src / "Quarn.app";
  make_bundle(bundle, "0.1.24");
  make_bundle(fresh, "0.2.0");
  for (const auto& b : {bundle, fresh}) {
    fs::copy_file(UPDATER_RESTART_PROBE, b / "Contents/MacOS/quarn-desktop", fs::copy_options::overwrite_existing);
  }
  std::string feed = make_release(fresh, "restart");
  fs::path report = out / "report";
  fs::path exe = bundle / "Contents/MacOS/quarn-desktop";
  auto r = run({exe.string(), report.string(), feed, Feed::get().ca().string(), Feed::get().pubkey()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(read_file(report), "run 0.1.24 " + exe.string() + "\nrun 0.2.0 " + exe.string() + "\n");
  EXPECT_EQ(names_in(apps.path()), std::vector<std::string>{"Quarn.app"});
}

}  // namespace
