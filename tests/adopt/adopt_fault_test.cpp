// Each failing step of moving an older home into place, made to fail for
// real where it can be (read-only mounts, mount points, files where folders
// belong, processes killed half way) and through the system layer's fault
// hook where it cannot as root. After each: every file of the older home is
// at exactly one of the two places, the problem text is the one the user
// sees, and the next run, once the cause is gone, finishes the adoption.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "adopt/home.hpp"
#include "adopt_support.hpp"
#include "daemon/rpc.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

namespace a = quarn::adopt;

class FaultTest : public AdoptTest {
 protected:
  void SetUp() override {
    files_ = sample_home("corvel");
    plant(corvel(), files_);
  }
  // The older home is adopted in full: a link at its place, everything in
  // the new home, no problem.
  void expect_adopted() {
    EXPECT_EQ(a::problem(), std::nullopt);
    EXPECT_EQ(sys::entry_kind(corvel()), sys::EntryKind::Link);
    EXPECT_EQ(fs::read_symlink(corvel()), quarn());
    EXPECT_EQ(snapshot(quarn()), files_);
    EXPECT_TRUE(a::settled());
  }
  // Makes `dir` a read-only view of itself until `writable`.
  bool read_only(const fs::path& dir) {
    return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  void writable(const fs::path& dir) { ASSERT_EQ(::umount(dir.c_str()), 0) << sys::error_text(errno); }

  Tree files_;
};

TEST_F(FaultTest, ReadOnlyHomeFolderKeepsTheUnusedNewHomeAndTheOlderOne) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (not root)";
  fs::create_directories(quarn());
  ASSERT_TRUE(read_only(user_));

  EXPECT_EQ(a::home(), "Quarn couldn't move the unused " + quarn().string() +
                           " aside (Read-only file system), so it left " + corvel().string() + " where it is. Move " +
                           quarn().string() + " away, then click Start in Quarn.");
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));
  EXPECT_TRUE(a::unused(quarn()));
  EXPECT_FALSE(a::settled());

  writable(user_);
  EXPECT_EQ(a::home(), std::nullopt);
  expect_adopted();
}

TEST_F(FaultTest, ReadOnlyHomeFolderStopsTheDaemonButMovesNothing) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (not root)";
  pid_t pid = start_daemon(corvel());
  ASSERT_TRUE(read_only(user_));

  EXPECT_EQ(a::home(), "Quarn couldn't move " + corvel().string() + " to " + quarn().string() +
                           " (Read-only file system). Nothing was moved; your agents keep running.");
  EXPECT_FALSE(sys::process_exists(static_cast<std::uint32_t>(pid)));
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));
  EXPECT_FALSE(fs::exists(corvel() / "adopted-from"));

  writable(user_);
  EXPECT_EQ(a::home(), std::nullopt);
  expect_adopted();
}

TEST_F(FaultTest, AnOlderHomeThatIsAMountPointCannotBeRenamed) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (not root)";
  ASSERT_EQ(::mount(corvel().c_str(), corvel().c_str(), nullptr, MS_BIND, nullptr), 0);

  EXPECT_EQ(a::home(), "Quarn couldn't move " + corvel().string() + " to " + quarn().string() +
                           " (Device or resource busy). Nothing was moved; your agents keep running.");
  // The marker was written and taken back.
  EXPECT_FALSE(fs::exists(corvel() / "adopted-from"));
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));

  writable(corvel());
  EXPECT_EQ(a::home(), std::nullopt);
  expect_adopted();
}

TEST_F(FaultTest, ALinkThatCannotBeMadeIsRolledBack) {
  sys::set_fs_fault_hook([](sys::FsOp op, const fs::path&) -> std::optional<int> {
    return op == sys::FsOp::Symlink ? std::optional<int>(EACCES) : std::nullopt;
  });
  EXPECT_EQ(a::home(), "Quarn couldn't link " + corvel().string() + " to " + quarn().string() +
                           " (Permission denied), so it moved everything back to " + corvel().string() +
                           ". Your agents keep running.");
  EXPECT_EQ(sys::entry_kind(corvel()), sys::EntryKind::Directory);
  EXPECT_FALSE(fs::exists(quarn()));
  EXPECT_FALSE(fs::exists(corvel() / "adopted-from"));
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));

  sys::set_fs_fault_hook({});
  EXPECT_EQ(a::home(), std::nullopt);
  expect_adopted();
}

TEST_F(FaultTest, NeitherLinkNorWayBackLeavesEverythingInTheNewHome) {
  const fs::path n = quarn();
  sys::set_fs_fault_hook([n](sys::FsOp op, const fs::path& path) -> std::optional<int> {
    if (op == sys::FsOp::Symlink) return EACCES;
    if (op == sys::FsOp::Rename && path == n) return EIO;
    return std::nullopt;
  });
  EXPECT_EQ(a::home(), "Quarn couldn't link " + corvel().string() + " to " + quarn().string() +
                           " (Permission denied) or move it back (Input/output error). Everything is in " +
                           quarn().string() + ".");
  EXPECT_FALSE(sys::exists_here(corvel()));
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));

  // Next launch: the marker leads the link back.
  sys::set_fs_fault_hook({});
  EXPECT_EQ(a::home(), std::nullopt);
  expect_adopted();
  EXPECT_EQ(start_log(quarn()).back(),
            "quarn: " + corvel().string() + " was missing; linked it to " + quarn().string() + " again");
}

TEST_F(FaultTest, AnOlderHomeThatReappearsIsNotRolledBack) {
  const fs::path o = corvel();
  sys::set_fs_fault_hook([o](sys::FsOp op, const fs::path&) -> std::optional<int> {
    if (op == sys::FsOp::Symlink) fs::create_directory(o);  // something else makes the folder again
    return std::nullopt;
  });
  EXPECT_EQ(a::home(), "Quarn moved " + corvel().string() + " to " + quarn().string() + " but couldn't link " +
                           corvel().string() + " to it (File exists): " + corvel().string() +
                           " reappeared, so nothing was rolled back.");
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));
  EXPECT_EQ(snapshot(quarn()), files_);

  // The empty folder and the used new home: both kept, nothing more to do.
  sys::set_fs_fault_hook({});
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(snapshot(quarn()), files_);
  EXPECT_TRUE(a::settled());
}

TEST_F(FaultTest, AFileWhereTheNewHomeShouldBe) {
  write_file(quarn(), "not a folder");
  pid_t pid = start_daemon(corvel());
  auto problem = a::home();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("Corvel is still running from " + corvel().string())) << *problem;
  EXPECT_TRUE(sys::process_exists(static_cast<std::uint32_t>(pid)));
  EXPECT_EQ(read_file(quarn()), "not a folder");
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(poll_until([&] { return !ping_in(corvel()); }, std::chrono::seconds(5)));
  EXPECT_EQ(a::home(), std::nullopt);  // both kept, with a note
  EXPECT_EQ(read_file(quarn()), "not a folder");
  EXPECT_TRUE(at_exactly_one(files_, corvel(), quarn()));
  EXPECT_FALSE(a::settled());  // the home is not a folder
}

TEST_F(FaultTest, AFileWhereTheLogsFolderShouldBeDoesNotStopTheAdoption) {
  write_file(corvel() / "logs", "a file");
  files_["logs"] = "a file";
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(read_file(quarn() / "logs"), "a file");
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
}

// A process killed between two steps: the next launch finishes the work.
class KilledTest : public FaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledTest, TheNextLaunchFinishes) {
  plant(corvel(), {{"config.toml", "worktreeRoot = \"~/.corvel/worktrees\"\n"}});
  files_["config.toml"] = "worktreeRoot = \"~/.corvel/worktrees\"\n";
  pid_t pid = start_daemon(corvel());

  ProbeRun killed = run_probe({"home"}, {{"ADOPT_PLACE", "apps"}, {"ADOPT_KILL_AT", GetParam()}});
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_FALSE(sys::process_exists(static_cast<std::uint32_t>(pid)));
  Tree before = files_;
  before.erase("config.toml");  // its rewrite is the step that may have been cut
  EXPECT_TRUE(at_exactly_one(before, corvel(), quarn()));

  ProbeRun next = run_probe({"home"}, {{"ADOPT_PLACE", "apps"}});
  EXPECT_EQ(next.code, 0);
  EXPECT_EQ(next.out, "ok");
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  EXPECT_EQ(read_file(quarn() / "adopted-from"), corvel().string() + "\n");
  Tree after = snapshot(quarn());
  EXPECT_EQ(after.erase("config.toml"), 1u);
  EXPECT_EQ(after, before);
}

// Before the marker, before the rename, before the link, before the
// configuration is rewritten.
INSTANTIATE_TEST_SUITE_P(Steps, KilledTest,
                         ::testing::Values("WriteFile:1", "Rename:1", "Symlink:1", "ReplaceFile:1"));

}  // namespace
}  // namespace quarn::testing
