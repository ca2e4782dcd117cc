// An install killed (SIGKILL) while downloading, while unpacking and right
// after the exchange: the bundle at the path is always a complete old or new
// one, and the next install's clean-up removes what the killed one left.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "support/support.hpp"
#include "sys/fd.hpp"
#include "updater/archive.hpp"
#include "updater/engine.hpp"
#include "updater/rollback.hpp"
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

// Whether a process runs the program at `exe` (or did, as a zombie).
bool running(const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code rc;
    auto target = fs::read_symlink(e.path() / "exe", rc);
    if (!rc && (target == exe || target.string() == exe.string() + " (deleted)")) return true;
  }
  return false;
}

// Version 0.1.24 of a program installs 0.2.0 over its own bundle, asks for
// the restart, and the restart starts 0.2.0 from the same path; 0.2.0 comes
// up unless its program is replaced by `program` (a shell script).
class Restart : public ::testing::Test {
 protected:
  void make(const std::optional<std::string>& program = std::nullopt) {
    make_bundle(bundle_, "0.1.24");
    make_bundle(fresh_, "0.2.0");
    for (const auto& b : {bundle_, fresh_}) {
      fs::copy_file(UPDATER_RESTART_PROBE, b / "Contents/MacOS/quarn-desktop", fs::copy_options::overwrite_existing);
    }
    if (program) write_file(fresh_ / "Contents/MacOS/quarn-desktop", "#!/bin/sh\n" + *program + "\n");
    old_ = snapshot(bundle_);
    feed_ = make_release(fresh_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  Ran start(const std::string& come_up_ms = "10000",
            std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("QUARN_TEST_COME_UP_MS", come_up_ms);
    return run({exe_.string(), report_.string(), feed_, Feed::get().ca().string(), Feed::get().pubkey()}, env);
  }
  std::string line(const std::string& version, const std::string& rest = "") const {
    return "run " + version + " " + exe_.string() + rest + "\n";
  }
  // Until the report holds `lines` lines and no program of the bundle runs.
  std::string settled_report(size_t lines) {
    EXPECT_TRUE(quarn::testing::poll_until(
        [&] {
          auto r = read_file(report_);
          return static_cast<size_t>(std::count(r.begin(), r.end(), '\n')) >= lines && !running(exe_);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    return read_file(report_);
  }
  // Until nothing but the bundle is left beside it.
  void only_the_bundle_left() {
    EXPECT_TRUE(quarn::testing::poll_until(
        [&] { return names_in(apps_.path()) == std::vector<std::string>{"Quarn.app"}; },
        std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << ::testing::PrintToString(names_in(apps_.path()));
  }

  quarn::testing::TempDir apps_, src_, out_;
  fs::path bundle_ = apps_ / "Quarn.app", fresh_ = src_ / "Quarn.app";
  fs::path exe_ = bundle_ / "Contents/MacOS/quarn-desktop", report_ = out_ / "report";
  Snapshot old_;
  std::string feed_;
};

TEST_F(Restart, AnUpdatedProgramRestartsIntoTheNewBundleWhichTakesTheKeptOne) {
  make();
  auto r = start();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(settled_report(2), "run 0.1.24 " + exe_.string() + "\nrun 0.2.0 " + exe_.string() + "\n");
  EXPECT_EQ(snapshot(bundle_), snapshot(fresh_));
  only_the_bundle_left();
}

TEST_F(Restart, AReleaseThatDoesNotComeUpIsReplacedByThePreviousOne) {
  struct Case {
    const char* what;
    std::string program;
    std::string come_up_ms;
    int code;  // how the restarted process ends
  };
  const Case cases[] = {
      {"exits at once", "exit 3", "10000", 3},
      {"crashes", "kill -SEGV $$", "10000", 128 + SIGSEGV},
      {"never comes up", "exec sleep 60", "1500", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.program);
    fs::remove(report_);
    auto r = start(c.come_up_ms);
    EXPECT_EQ(r.code, c.code);
    // The watcher put 0.1.24 back and started it, naming the failed version.
    EXPECT_EQ(settled_report(2), "run 0.1.24 " + exe_.string() + "\nrun 0.1.24 " + exe_.string() + " failed 0.2.0\n");
    EXPECT_EQ(snapshot(bundle_), old_) << "the previous bundle, byte for byte";
    only_the_bundle_left();
  }
}

// A release announced as "0.2.0+b1" and signed as 0.2.0 is 0.2.0: the new
// version takes the bundle kept for it and stays.
TEST_F(Restart, AReleaseWithBuildMetadataComesUpAndStays) {
  make();
  fs::path doc = Feed::get().www() / "AReleaseWithBuildMetadataComesUpAndStays" / "latest.json";
  std::string text = read_file(doc);
  auto at = text.find("\"0.2.0\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 7, "\"0.2.0+b1\"");
  fs::remove(doc);
  write_file(doc, text);

  EXPECT_EQ(start().code, 0);
  EXPECT_EQ(settled_report(2), line("0.1.24") + line("0.2.0"));
  EXPECT_EQ(snapshot(bundle_), snapshot(fresh_));
  only_the_bundle_left();
}

// The restarted process hands over to an instance of the new version that
// started while it was being replaced, and ends. That instance runs from the
// bundle (and would hold the single-instance lock): the previous version is
// not put back from under it, and it takes the kept bundle once it is up.
TEST_F(Restart, ARestartThatHandsOverToAnotherInstanceOfTheNewVersionIsNoFailure) {
  make();
  EXPECT_EQ(start("10000", {{"QUARN_TEST_HAND_OVER", "1"}}).code, 0);
  EXPECT_EQ(settled_report(3), line("0.1.24") + line("0.2.0") + line("0.2.0", " other"));
  EXPECT_EQ(snapshot(bundle_), snapshot(fresh_));
  only_the_bundle_left();
}

// Whether a watcher of `bundle` runs.
bool watching(const fs::path& bundle) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = quarn::testing::read_file(e.path() / "cmdline");
    if (cmdline.find(std::string(kWatchFlag) + '\0' + bundle.string() + '\0') != std::string::npos) return true;
  }
  return false;
}

// Another process holds the single-instance lock when the restarted process
// ends without coming up: the previous version would only hand over to it, so
// it is not put back; the kept bundle waits for a later start of the new
// version, which takes it.
TEST_F(Restart, WhileAnotherProcessHoldsTheInstanceLockThePreviousVersionIsNotPutBack) {
  make();
  fs::path lock = out_ / "dev.quarn.desktop.lock";
  {
    quarn::sys::Fd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    EXPECT_EQ(start("1500", {{"QUARN_TEST_LOCK", lock.string()}, {"QUARN_TEST_NO_CLAIM", "1"}}).code, 0);
    EXPECT_EQ(settled_report(2), line("0.1.24") + line("0.2.0"));
    ASSERT_TRUE(quarn::testing::poll_until([&] { return !watching(bundle_); }, std::chrono::seconds(20)));
    EXPECT_EQ(snapshot(bundle_), snapshot(fresh_)) << "the previous version was put back";
    EXPECT_EQ(names_in(apps_.path()), (std::vector<std::string>{".Quarn.app.rollback", "Quarn.app"}));
  }
  // The lock is free again; the new version's next start takes the kept one.
  fs::remove(report_);
  EXPECT_EQ(run({exe_.string(), report_.string(), feed_, Feed::get().ca().string(), Feed::get().pubkey()}).code, 0);
  EXPECT_EQ(read_file(report_), line("0.2.0"));
  only_the_bundle_left();
}

// A child that the run before the restart started, and that ends after the
// restart's exec, is reaped by the new version (the reaper thread of the
// previous run ended with the exec).
TEST_F(Restart, ChildrenOfTheRunBeforeTheRestartAreReaped) {
  make();
  EXPECT_EQ(start("10000", {{"QUARN_TEST_LEFT_CHILD", "1"}}).code, 0);
  EXPECT_EQ(settled_report(3), line("0.1.24") + line("0.2.0") + "child reaped\n");
  only_the_bundle_left();
}

TEST(Kept, ClaimTakesOnlyTheSiblingKeptForThisVersionOrAStaleOne) {
  quarn::testing::TempDir apps;
  fs::path bundle = apps / "Quarn.app";
  make_bundle(bundle, "0.2.0");
  auto keep = [&](const std::string& to) {
    fs::path tree = apps / ".Quarn.app.update-1-0";
    make_bundle(tree / "Quarn.app", "0.1.24");
    ASSERT_TRUE(keep_previous(tree, bundle, {"v0.1.24", to, "Contents/MacOS/quarn-desktop"}));
  };
  keep("v0.3.0");
  EXPECT_EQ(read_kept(kept_path(bundle)), (Kept{"0.1.24", "0.3.0", "Contents/MacOS/quarn-desktop"}));
  EXPECT_FALSE(claim_kept(bundle, "0.2.0")) << "kept for another version, and fresh";
  // Kept long ago: no watcher waits on it any more.
  fs::last_write_time(kept_path(bundle), fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto stale = claim_kept(bundle, "0.2.0");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(fs::exists(kept_path(bundle)));
  fs::remove_all(*stale);

  // Kept for the same release under another text: build metadata, a "v".
  for (const char* to : {"0.2.0+b1", "v0.2.0+b7"}) {
    keep(to);
    auto same = claim_kept(bundle, "0.2.0");
    ASSERT_TRUE(same) << to;
    fs::remove_all(*same);
  }
  keep("0.2.0-rc.1");
  EXPECT_FALSE(claim_kept(bundle, "0.2.0")) << "a pre-release is another version";

  keep("0.2.0");  // and a later install replaces any sibling left
  auto mine = claim_kept(bundle, "v0.2.0");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(fs::exists(*mine / "Quarn.app/Contents/Info.plist"));
  EXPECT_FALSE(claim_kept(bundle, "0.2.0")) << "taken once";
  // Where the taken sibling lies is an install's temporary name: a later
  // clean-up of this process's leftovers removes it should this one not.
  EXPECT_TRUE(mine->filename().string().starts_with(".Quarn.app.update-"));

  // A record naming a program outside the bundle is no record.
  fs::create_directories(kept_path(bundle));
  write_file(kept_path(bundle) / "kept.json", R"({"from":"1","to":"2","exe":"../../bin/sh"})");
  EXPECT_FALSE(read_kept(kept_path(bundle)));
}

}  // namespace
