// Relocation into Applications with real bundles: the probe program placed
// as the bundle's executable runs the launch steps as `main` does, renames
// "Corvel.app" and starts the new copy as a real process.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "adopt/home.hpp"
#include "adopt/relocate.hpp"
#include "adopt_support.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

namespace a = quarn::adopt;

class RelocateTest : public AdoptTest {
 protected:
  fs::path apps() const { return user_ / "Applications"; }
  // A bundle whose executable is the probe program.
  fs::path make_bundle(const std::string& name, const std::string& identifier = "dev.quarn.desktop") {
    fs::path b = apps() / name;
    fs::create_directories(b / "Contents" / "MacOS");
    fs::copy_file(QUARN_ADOPT_PROBE, b / "Contents" / "MacOS" / "quarn-desktop");
    write_file(b / "Contents" / "Info.plist",
               "<plist><dict><key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n");
    fs::path rt = b / "Contents" / "Resources" / "runtime";
    fs::create_directories(rt / "quarn");
    write_file(rt / "BUILD", "1\n");
    write_file(rt / "node", "");
    write_file(rt / "quarn" / "cli.mjs", "");
    return b;
  }
  // Launches the bundle's executable as a user would and waits for it.
  std::optional<int> launch(const fs::path& bundle, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    sys::Command cmd;
    cmd.program = bundle / "Contents" / "MacOS" / "quarn-desktop";
    cmd.args = args;
    cmd.env = {{"ADOPT_MODE", "launch"}, {"ADOPT_PROBE_OUT", out_.string()}, {"ADOPT_REPORT_OUT", report_.string()}};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.in = sys::Stdio::null();
    auto child = sys::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::nullopt;
    auto st = child->wait_for(std::chrono::seconds(60));
    if (!st || !*st) return std::nullopt;
    return (*st)->code;
  }
  // The probe's lines: "<exe>|<outcome>|<args>".
  std::vector<std::vector<std::string>> lines() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(out_));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> parts;
      std::istringstream fields(line);
      for (std::string f; std::getline(fields, f, '|');) parts.push_back(f);
      while (parts.size() < 3) parts.emplace_back();
      out.push_back(parts);
    }
    return out;
  }
  // Waits until `n` lines are there (the relaunched copy writes its own).
  bool lines_reach(size_t n) {
    return poll_until([&] { return lines().size() >= n; }, std::chrono::seconds(30));
  }
  // The report lines of the runs that were not handed over.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    std::istringstream in(read_file(report_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path out_ = tmp_ / "probe.out";
  fs::path report_ = tmp_ / "probe.report";
};

TEST_F(RelocateTest, CorvelAppIsRenamedAndStartedAgain) {
  fs::path corvel_app = make_bundle("Corvel.app");
  EXPECT_EQ(launch(corvel_app, {"--autostart", "-psn_0_4242", "x y"}), 0);
  ASSERT_TRUE(lines_reach(2));
  auto l = lines();
  const std::string exe = (apps() / "Quarn.app" / "Contents" / "MacOS" / "quarn-desktop").string();
  // The relaunched copy got the arguments without the process serial number.
  std::vector<std::string> handed{exe, "handed-over", "--autostart -psn_0_4242 x y"};
  std::vector<std::string> relaunched{exe, "ok", "--autostart x y"};
  EXPECT_NE(std::find(l.begin(), l.end(), handed), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), relaunched), l.end());
  EXPECT_FALSE(sys::exists_here(corvel_app));
  EXPECT_TRUE(fs::exists(apps() / "Quarn.app" / "Contents" / "Info.plist"));
}

TEST_F(RelocateTest, AForeignQuarnAppKeepsBothNames) {
  fs::path corvel_app = make_bundle("Corvel.app");
  fs::path other = make_bundle("Quarn.app", "com.example.other");
  EXPECT_EQ(launch(corvel_app, {}), 0);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0][1], "ok");
  EXPECT_TRUE(fs::exists(corvel_app));
  EXPECT_EQ(start_log(quarn()), std::vector<std::string>{"quarn: " + other.string() + " isn't Quarn, so " +
                                                         corvel_app.string() + " keeps its name"});
}

TEST_F(RelocateTest, TwoCopiesOfOursAreLeftAsTheyAre) {
  fs::path corvel_app = make_bundle("Corvel.app", "dev.corvel.desktop");
  make_bundle("Quarn.app");
  EXPECT_EQ(launch(corvel_app, {}), 0);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0][1], "ok");
  EXPECT_TRUE(fs::exists(corvel_app));
  EXPECT_TRUE(fs::exists(apps() / "Quarn.app"));
  EXPECT_EQ(reports(), std::vector<std::string>{"two-copies " + corvel_app.string() + " " +
                                                (apps() / "Quarn.app").string()});
}

// One bundle under two names (a link, or the same folder mounted twice) is
// one copy: nothing is renamed, and no notice tells the user to throw the
// only real bundle away.
TEST_F(RelocateTest, OneBundleUnderTwoNamesIsNotTwoCopies) {
  struct Case {
    const char* name;
    const char* real;    // the bundle folder
    const char* linked;  // the other name, a link to it
    const char* opened;
  } cases[] = {
      {"Quarn.app links to Corvel.app, opened as Corvel.app", "Corvel.app", "Quarn.app", "Corvel.app"},
      {"Quarn.app links to Corvel.app, opened as Quarn.app", "Corvel.app", "Quarn.app", "Quarn.app"},
      {"Corvel.app links to Quarn.app, opened as Quarn.app", "Quarn.app", "Corvel.app", "Quarn.app"},
      {"Corvel.app links to Quarn.app, opened as Corvel.app", "Quarn.app", "Corvel.app", "Corvel.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps());
    fs::remove(out_);
    fs::remove(report_);
    fs::path real = make_bundle(c.real);
    fs::create_symlink(real, apps() / c.linked);
    EXPECT_EQ(launch(apps() / c.opened, {}), 0);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0][1], "ok");
    EXPECT_EQ(reports(), std::vector<std::string>{});
    EXPECT_EQ(sys::entry_kind(real), sys::EntryKind::Directory);
    EXPECT_EQ(sys::entry_kind(apps() / c.linked), sys::EntryKind::Link);
  }
  // The same folder mounted under the other name.
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (not root)";
  fs::remove_all(apps());
  fs::remove(out_);
  fs::path real = make_bundle("Corvel.app");
  fs::create_directories(apps() / "Quarn.app");
  ASSERT_EQ(::mount(real.c_str(), (apps() / "Quarn.app").c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(launch(real, {}), 0);
  EXPECT_EQ(reports(), std::vector<std::string>{});
  ::umount((apps() / "Quarn.app").c_str());
}

// The relaunched copy is the application itself: the first process ends as
// soon as it runs (the new copy finds its parent gone while it waits for it),
// and a new copy that ends at once (no display) is not started again.
TEST_F(RelocateTest, TheFirstProcessEndsOnceTheNewCopyRuns) {
  fs::path corvel_app = make_bundle("Corvel.app");
  EXPECT_EQ(launch(corvel_app, {"x"}, {{"ADOPT_REPORT_PARENT", "1"}, {"ADOPT_EXIT", "1"}}), 0);
  ASSERT_TRUE(poll_until([&] { return reports().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(reports(), std::vector<std::string>{"parent gone"});
  // Long enough for a second start to show: the relaunched copy has
  // reported, so whatever started it has decided by now.
  ASSERT_TRUE(lines_reach(2));
  const std::string exe = (apps() / "Quarn.app" / "Contents" / "MacOS" / "quarn-desktop").string();
  auto l = lines();
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (std::vector<std::vector<std::string>>{{exe, "handed-over", "x"}, {exe, "ok", "x"}}));
}

// HOME reached through a link: the copy in its Applications folder is placed,
// takes its own name and adopts the earlier home.
TEST_F(RelocateTest, AHomeBehindALinkIsAdoptedFrom) {
  make_bundle("Corvel.app");  // moves with the home below
  const fs::path real_parent = tmp_ / "var" / "home";
  fs::create_directories(real_parent);
  fs::rename(user_, real_parent / "u");
  fs::create_symlink(real_parent, tmp_ / "home");
  const fs::path home = tmp_ / "home" / "u";
  ScopedEnv linked("HOME", home.string());
  plant(home / ".corvel", {{"state.db", "s"}});
  EXPECT_EQ(launch(home / "Applications" / "Corvel.app", {}), 0);
  ASSERT_TRUE(lines_reach(2));
  auto l = lines();
  std::vector<std::string> outcomes;
  for (const auto& line : l) outcomes.push_back(line[1]);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"handed-over", "ok"}));
  EXPECT_EQ(sys::entry_kind(home / ".corvel"), sys::EntryKind::Link);
  EXPECT_EQ(read_file(home / ".quarn" / "state.db"), "s");
  EXPECT_TRUE(fs::exists(home / "Applications" / "Quarn.app"));
}

TEST_F(RelocateTest, OutsideApplicationsNothingIsRenamed) {
  fs::path corvel_app = make_bundle("Corvel.app");
  fs::create_directories(user_ / "Downloads");
  fs::rename(corvel_app, user_ / "Downloads" / "Corvel.app");
  EXPECT_EQ(launch(user_ / "Downloads" / "Corvel.app", {}), 0);
  EXPECT_TRUE(fs::exists(user_ / "Downloads" / "Corvel.app"));
  EXPECT_FALSE(fs::exists(user_ / "Downloads" / "Quarn.app"));
}

// Two copies opened from the same "Corvel.app" at the same moment: one
// rename wins; the other finds itself already under the new name (on Linux
// the running program's path follows the rename) and runs on from there.
TEST_F(RelocateTest, TwoCopiesRaceForTheRename) {
  fs::path corvel_app = make_bundle("Corvel.app");
  std::optional<int> second;
  std::thread t([&] { second = launch(corvel_app, {"b"}); });
  EXPECT_EQ(launch(corvel_app, {"a"}), 0);
  t.join();
  EXPECT_EQ(second, 0);
  ASSERT_TRUE(lines_reach(3));
  auto l = lines();
  const std::string exe = (apps() / "Quarn.app" / "Contents" / "MacOS" / "quarn-desktop").string();
  int handed = 0, ok = 0;
  for (const auto& line : l) {
    EXPECT_EQ(line[0], exe);
    handed += line[1] == "handed-over";
    ok += line[1] == "ok";
  }
  EXPECT_GE(handed, 1);
  EXPECT_EQ(ok, 2);  // each launch ends running once, from Quarn.app
  EXPECT_FALSE(sys::exists_here(corvel_app));
}

// ---- relaunch_or_restore on its own, with a script as the new executable ----

class RelaunchTest : public RelocateTest {
 protected:
  fs::path old_ = tmp_ / "Corvel.app";
  fs::path new_ = tmp_ / "Quarn.app";
  fs::path runs_ = tmp_ / "runs";
  void script(const std::string& body, bool executable = true) {
    fs::create_directories(new_ / "Contents" / "MacOS");
    fs::path exe = new_ / "Contents" / "MacOS" / "quarn-desktop";
    write_file(exe, "#!/bin/sh\necho \"$$ $*\" >> '" + runs_.string() + "'\n" + body + "\n");
    fs::permissions(exe, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(read_file(runs_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  ~RelaunchTest() override {
    for (const auto& r : runs()) ::kill(std::stoi(r), SIGKILL);
  }
  // Whether the run recorded in `line` has ended.
  static bool ended(const std::string& line) {
    return !sys::process_exists(static_cast<std::uint32_t>(std::stoul(line)));
  }
};

TEST_F(RelaunchTest, AStartThatSucceedsKeepsTheNewName) {
  script("exit 0");
  EXPECT_TRUE(a::relaunch_or_restore(old_, new_, {"--autostart", "a b"}, "quarn-desktop"));
  ASSERT_TRUE(poll_until([&] { return runs().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(runs()[0].ends_with(" --autostart a b"));
  EXPECT_TRUE(fs::exists(new_));
}

// The new copy runs on after this process has let it go.
TEST_F(RelaunchTest, ARunningCopyIsLeftRunning) {
  script("exec sleep 600");
  EXPECT_TRUE(a::relaunch_or_restore(old_, new_, {}, "quarn-desktop"));
  ASSERT_TRUE(poll_until([&] { return runs().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(ended(runs()[0]));
}

// A copy that ends at once, whatever its status (no display, say), was
// started: it is not started a second time.
TEST_F(RelaunchTest, ACopyThatEndsAtOnceIsStartedOnce) {
  script("exit 3");
  EXPECT_TRUE(a::relaunch_or_restore(old_, new_, {"x"}, "quarn-desktop"));
  ASSERT_TRUE(poll_until([&] { return runs().size() == 1 && ended(runs()[0]); }, std::chrono::seconds(10)));
  // Whatever started it has long returned; nothing starts another.
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(fs::exists(new_));
}

TEST_F(RelaunchTest, NeitherWayStartsItSoTheOldNameComesBack) {
  script("exit 0", false);
  EXPECT_FALSE(a::relaunch_or_restore(old_, new_, {}, "quarn-desktop"));
  EXPECT_TRUE(fs::exists(old_ / "Contents" / "MacOS" / "quarn-desktop"));
  EXPECT_FALSE(sys::exists_here(new_));
  EXPECT_EQ(a::bundle_note(), std::nullopt);
}

TEST_F(RelaunchTest, NorCanItBeRenamedBack) {
  script("exit 0", false);
  fs::create_directories(old_);
  EXPECT_FALSE(a::relaunch_or_restore(old_, new_, {}, "quarn-desktop"));
  EXPECT_EQ(a::bundle_note(), "couldn't start " + new_.string() + " or rename it back (File exists)");
}

// ---- the rest ---------------------------------------------------------------

TEST_F(RelocateTest, TheTwoCopiesNoticeIsPostedOncePerPair) {
  const fs::path data = user_ / ".local" / "share" / "dev.quarn.desktop";
  std::vector<std::pair<std::string, std::string>> posted;
  auto post = [&](const std::string& t, const std::string& b) { posted.emplace_back(t, b); };
  a::two_copies_notice(data, post);
  EXPECT_TRUE(posted.empty());  // no pair

  const fs::path self = apps() / "Corvel.app", other = apps() / "Quarn.app";
  a::TWO_COPIES.set({self, other});
  a::two_copies_notice(data, post);
  a::two_copies_notice(data, post);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, "Quarn is installed twice");
  EXPECT_EQ(posted[0].second, "This copy is " + self.string() + ", and there is another at " + other.string() +
                                  ". Quit Quarn, move Corvel.app to the Trash and open Quarn.app. Your sessions keep "
                                  "running.");
  EXPECT_EQ(read_file(data / "told"), "two-copies " + self.string() + " " + other.string() + "\n");
  EXPECT_EQ(a::two_copies_text(other, self).body,
            self.string() + " is an older copy. Move it to the Trash: opened, it would take over from this one. "
                            "Your sessions keep running.");

  // A told file written elsewhere, with carriage returns.
  write_file(data / "told", "x\r\ntwo-copies " + self.string() + " " + other.string() + "\r\n");
  a::two_copies_notice(data, post);
  EXPECT_EQ(posted.size(), 1u);
  // Without a data folder nothing is posted.
  a::two_copies_notice(std::nullopt, post);
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(RelocateTest, ProcessSerialNumbersAreNotHandedOn) {
  EXPECT_EQ(a::handed_on({"-psn_0_1", "--autostart", "x-psn_", "-psn"}),
            (std::vector<std::string>{"--autostart", "x-psn_", "-psn"}));
}

TEST_F(RelocateTest, WaitingForTheParentEndsWhenItGoes) {
  const fs::path out = tmp_ / "waited";
  sys::Command cmd;
  cmd.program = "/bin/sh";
  // The shell starts the probe in the background and ends soon after.
  cmd.args = {"-c", "\"$0\" wait-parent \"$1\" & sleep 0.3", QUARN_ADOPT_PROBE, out.string()};
  auto child = sys::spawn(std::move(cmd));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(poll_until([&] { return !read_file(out).empty(); }, std::chrono::seconds(10)));
  EXPECT_LT(std::stoi(read_file(out)), 2500);
}

}  // namespace
}  // namespace quarn::testing
