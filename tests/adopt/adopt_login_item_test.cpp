// The login item: the earlier product's autostart entry carried over, ours
// refreshed, against real entry files.

#include <sys/mount.h>
#include <unistd.h>

#include "adopt/home.hpp"
#include "adopt/login_item.hpp"
#include "adopt_support.hpp"
#include "shell/autostart.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

namespace a = quarn::adopt;

// Stands in for the earlier product's login item and only counts `bootout` calls, so the tests can
// check whether the idle earlier job was booted out.
struct RecordingItem : a::LoginItem {
  int bootouts = 0;
  void bootout() override { ++bootouts; }
};

// An autostart plug-in whose "enable" fails.
struct BrokenAutostart : shell::Autostart {
  Result<bool> is_enabled() override { return fail("no autostart"); }
  Status enable() override { return fail("cannot write"); }
  Status disable() override { return fail("cannot remove"); }
};

class LoginItemTest : public AdoptTest {
 protected:
  // The entry that `ours_` enables or rewrites is the file `our_entry()` names,
  // `quarn-desktop.desktop` in the autostart folder.
  LoginItemTest() : ours_("quarn-desktop", "Quarn", {"--autostart"}) {}
  fs::path autostart_dir() const { return user_ / ".config" / "autostart"; }
  fs::path corvel_entry() const { return autostart_dir() / "Corvel.desktop"; }
  fs::path our_entry() const { return autostart_dir() / "quarn-desktop.desktop"; }
  // By default the Exec points into the earlier bundle, so the entry counts as the earlier
  // product's. Another path (as in the foreign-entry test) makes it an entry that is left alone.
  void plant_corvel(const std::string& exec = "/Applications/Corvel.app/Contents/MacOS/corvel-desktop") {
    fs::create_directories(autostart_dir());
    write_file(corvel_entry(), "[Desktop Entry]\nType=Application\nName=Corvel\nExec=" + exec + " --autostart\n");
  }
  // launchctl as this machine has it (none), or answering `print` with `out`.
  CommandRunner launchctl(std::optional<std::string> out, int status = 0) {
    // Each call is recorded in `calls_` before it answers, so even a launchctl that is absent is
    // counted. With no `out`, it fails the way a missing program does; otherwise it returns
    // `status` and `out` as standard output.
    return [this, out, status](const std::vector<std::string>& argv) -> Result<CommandOutput> {
      calls_.push_back(argv);
      if (!out) return fail("No such file or directory");
      return CommandOutput{status, *out, ""};
    };
  }
  // An executable inside `Quarn.app/Contents/MacOS`, the kind of path `should_refresh_login_item`
  // accepts.
  const fs::path bundled_exe = "/Applications/Quarn.app/Contents/MacOS/quarn-desktop";

  shell::XdgAutostart ours_;
  RecordingItem item_;
  std::vector<std::vector<std::string>> calls_;
};

TEST_F(LoginItemTest, TheEarlierItemIsCarriedOverAndAnIdleJobBootedOut) {
  plant_corvel();
  // The launchctl answer reports the earlier job as waiting, so after the entry moves, that job is
  // booted out once.
  a::refresh_login_item(ours_, item_, launchctl("com.apple.launchd.job = {\n\tstate = waiting\n}\n"), "Quarn",
                        bundled_exe);
  EXPECT_FALSE(fs::exists(corvel_entry()));
  EXPECT_EQ(ours_.is_enabled(), true);
  EXPECT_NE(read_file(our_entry()).find("Exec="), std::string::npos);
  EXPECT_EQ(item_.bootouts, 1);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{"/bin/launchctl", "print",
                                                 "gui/" + std::to_string(::getuid()) + "/Corvel"}));
}

TEST_F(LoginItemTest, ARunningJobIsLeftRunning) {
  plant_corvel();
  // A `pid` line, even with CRLF endings, marks the job as running, so it is not booted out.
  EXPECT_TRUE(a::login_item_at_launch(ours_, item_, launchctl("job = {\r\n\tpid = 4242\r\n}\r\n"), "Quarn"));
  EXPECT_FALSE(fs::exists(corvel_entry()));
  EXPECT_EQ(item_.bootouts, 0);
  plant_corvel();
  EXPECT_TRUE(a::login_item_at_launch(ours_, item_, launchctl("\tstate = running\n"), "Quarn"));
  // The entry was already carried over by the call above, so this call finds nothing to carry and
  // returns false whatever launchctl answers.
  EXPECT_TRUE(a::login_item_at_launch(ours_, item_, launchctl("x", 113), "Quarn") == false);  // nothing left to carry
  EXPECT_EQ(item_.bootouts, 0);
}

TEST_F(LoginItemTest, WithoutLaunchctlTheEntryStillMoves) {
  plant_corvel();
  // Here the query itself fails because the program is absent, yet the move still happens.
  a::Launchctl real(run_captured);  // "/bin/launchctl" does not exist here
  EXPECT_TRUE(a::login_item_at_launch(ours_, real, run_captured, "Quarn"));
  EXPECT_FALSE(fs::exists(corvel_entry()));
  EXPECT_EQ(ours_.is_enabled(), true);
}

// The user turned Corvel's login item off: Quarn does not start at login
// either, and the earlier entry is retired all the same.
TEST_F(LoginItemTest, AnEarlierItemTurnedOffComesOverOff) {
  // Each marker means the user switched the earlier item off. The entry is retired, but ours stays
  // disabled with no entry file. Both runs still boot out the waiting job, which gives the two
  // bootouts checked below.
  for (const char* off : {"X-GNOME-Autostart-enabled=false", "Hidden=true"}) {
    SCOPED_TRACE(off);
    fs::create_directories(autostart_dir());
    write_file(corvel_entry(), std::string("[Desktop Entry]\nType=Application\nName=Corvel\nExec=/Applications/"
                                           "Corvel.app/Contents/MacOS/corvel-desktop --autostart\n") +
                                   off + "\n");
    a::refresh_login_item(ours_, item_, launchctl("\tstate = waiting\n"), "Quarn", bundled_exe);
    EXPECT_FALSE(fs::exists(corvel_entry()));
    EXPECT_EQ(ours_.is_enabled(), false);
    EXPECT_FALSE(sys::exists_here(our_entry()));
  }
  EXPECT_EQ(item_.bootouts, 2);

  // Quarn's own item, turned on by the user before, stays on and follows
  // this copy.
  write_file(our_entry(), "[Desktop Entry]\nExec=/old/place/quarn-desktop --autostart\n");
  // The earlier entry is off, but our own entry was already enabled. It stays on and is rewritten
  // for the running program, which is `sys::exe_path()`, not `bundled_exe`.
  write_file(corvel_entry(), "[Desktop Entry]\nExec=/Applications/Corvel.app/Contents/MacOS/corvel-desktop\n"
                             "Hidden=true\n");
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", bundled_exe);
  EXPECT_FALSE(fs::exists(corvel_entry()));
  EXPECT_EQ(read_file(our_entry()), ours_.entry_text(*sys::exe_path()));
}

// A copy on a read-only volume (a mounted image) counts as translocated: it
// never becomes what starts at login.
TEST_F(LoginItemTest, ACopyOnAReadOnlyVolumeLeavesTheLoginItemAlone) {
  // Bind mounts need a private mount namespace, so the test is skipped without one.
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (not root)";
  const fs::path volume = tmp_ / "volume";
  const fs::path exe = volume / "Quarn.app" / "Contents" / "MacOS" / "quarn-desktop";
  fs::create_directories(exe.parent_path());
  write_file(exe, "");
  EXPECT_TRUE(a::should_refresh_login_item(exe, true));
  // Bind-mounting the folder onto itself and then remounting it read-only turns
  // `should_refresh_login_item` from true to false for the same path.
  ASSERT_EQ(::mount(volume.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_FALSE(a::should_refresh_login_item(exe, true));

  fs::create_directories(autostart_dir());
  write_file(our_entry(), "[Desktop Entry]\nExec=/Applications/Quarn.app/Contents/MacOS/quarn-desktop --autostart\n");
  plant_corvel();
  // For an executable on the read-only volume, neither our entry nor the earlier one is touched.
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", exe);
  EXPECT_EQ(read_file(our_entry()),
            "[Desktop Entry]\nExec=/Applications/Quarn.app/Contents/MacOS/quarn-desktop --autostart\n");
  EXPECT_TRUE(fs::exists(corvel_entry()));
  ::umount(volume.c_str());
}

TEST_F(LoginItemTest, AForeignEntryIsLeftAloneAndADisabledItemStaysOff) {
  plant_corvel("/usr/bin/something-else");
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", bundled_exe);
  EXPECT_TRUE(fs::exists(corvel_entry()));
  EXPECT_EQ(ours_.is_enabled(), false);
  // A foreign entry is rejected before launchctl is ever asked.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(LoginItemTest, AnEnabledItemIsRewrittenForTheRunningProgram) {
  fs::create_directories(autostart_dir());
  write_file(our_entry(), "[Desktop Entry]\nExec=/old/place/quarn-desktop --autostart\n");
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", bundled_exe);
  EXPECT_EQ(read_file(our_entry()), ours_.entry_text(*sys::exe_path()));

  // Not from a translocated or unbundled place.
  write_file(our_entry(), "old");
  // A path under AppTranslocation and a path outside any `.app` bundle both leave the entry's text
  // untouched.
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", "/x/AppTranslocation/Quarn.app/Contents/MacOS/quarn-desktop");
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", "/usr/bin/quarn-desktop");
  EXPECT_EQ(read_file(our_entry()), "old");
}

TEST_F(LoginItemTest, NothingIsCarriedOverWhenTheCopyDoesNotMigrate) {
  plant_corvel();
  // State is reset and the place forced to Elsewhere, so this copy is not one that migrates, and
  // the earlier entry stays.
  a::reset_for_tests();
  a::PLACE.set(a::Place::Elsewhere);
  a::refresh_login_item(ours_, item_, launchctl(""), "Quarn", bundled_exe);
  EXPECT_TRUE(fs::exists(corvel_entry()));
  EXPECT_EQ(ours_.is_enabled(), false);
}

TEST_F(LoginItemTest, FailuresLeaveTheEarlierEntry) {
  plant_corvel();
  BrokenAutostart broken;
  // A failing `enable` returns false and keeps the earlier entry, as does passing "Corvel" as the
  // application name, and having no HOME.
  EXPECT_FALSE(a::login_item_at_launch(broken, item_, launchctl(""), "Quarn"));
  EXPECT_TRUE(fs::exists(corvel_entry()));
  EXPECT_FALSE(a::login_item_at_launch(ours_, item_, launchctl(""), "Corvel"));
  EXPECT_TRUE(fs::exists(corvel_entry()));
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(a::login_item_at_launch(ours_, item_, launchctl(""), "Quarn"));
}

TEST(LoginItemRules, ShouldRefreshAndIdleJobs) {
  // The path must lie in a `.app` bundle, the flag must be true, and the path must not be
  // translocated.
  EXPECT_TRUE(a::should_refresh_login_item("/opt/Quarn.app/Contents/MacOS/quarn-desktop", true));
  EXPECT_FALSE(a::should_refresh_login_item("/opt/Quarn.app/Contents/MacOS/quarn-desktop", false));
  EXPECT_FALSE(a::should_refresh_login_item("/opt/Quarn/Contents/MacOS/quarn-desktop", true));
  EXPECT_FALSE(a::should_refresh_login_item("/private/var/AppTranslocation/X/d/Quarn.app/Contents/MacOS/quarn-desktop", true));
  // Going by these cases, only a tab-indented `pid = ` line or a line that is exactly `state =
  // running` (a trailing `\r` ignored) marks the job as running. `pids`, a space indent or extra
  // words do not, and empty output counts as idle.
  EXPECT_TRUE(a::loaded_and_idle(""));
  EXPECT_TRUE(a::loaded_and_idle("\tstate = waiting\n\tpids = 3\n"));
  EXPECT_TRUE(a::loaded_and_idle(" pid = 3\n\tstate = running now\n"));
  EXPECT_FALSE(a::loaded_and_idle("a\n\tpid = 3"));
  EXPECT_FALSE(a::loaded_and_idle("\tstate = running\r\n"));
}

}  // namespace
}  // namespace quarn::testing
