// Relocation into Applications with real bundles: the probe program placed
// as the bundle's executable runs the launch steps as `main` does, renames
// "Corvel.app" and starts the new copy as a real process.

#include <signal.h>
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
  std::optional<int> launch(const fs::path& bundle, const std::vector<std::string>& args) {
    sys::Command cmd;
    cmd.program = bundle / "Contents" / "MacOS" / "quarn-desktop";
    cmd.args = args;
    cmd.env = {{"ADOPT_MODE", "launch"}, {"ADOPT_PROBE_OUT", out_.string()}};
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
  fs::path out_ = tmp_ / "probe.out";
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
  a::RelaunchWatch quick{std::chrono::milliseconds(3000), std::chrono::milliseconds(20)};
};

TEST_F(RelaunchTest, AStartThatSucceedsKeepsTheNewName) {
  script("exit 0");
  EXPECT_TRUE(a::relaunch_or_restore(old_, new_, {"--autostart", "a b"}, "quarn-desktop", quick));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(runs()[0].ends_with(" --autostart a b"));
  EXPECT_TRUE(fs::exists(new_));
}

TEST_F(RelaunchTest, AStillRunningCopyCountsAsStarted) {
  script("exec sleep 600");
  a::RelaunchWatch brief{std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
  EXPECT_TRUE(a::relaunch_or_restore(old_, new_, {}, "quarn-desktop", brief));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(RelaunchTest, AFailedStartFallsBackToADirectOne) {
  script("exit 3");
  EXPECT_TRUE(a::relaunch_or_restore(old_, new_, {"x"}, "quarn-desktop", quick));
  EXPECT_TRUE(poll_until([&] { return runs().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(new_));
}

TEST_F(RelaunchTest, NeitherWayStartsItSoTheOldNameComesBack) {
  script("exit 0", false);
  EXPECT_FALSE(a::relaunch_or_restore(old_, new_, {}, "quarn-desktop", quick));
  EXPECT_TRUE(fs::exists(old_ / "Contents" / "MacOS" / "quarn-desktop"));
  EXPECT_FALSE(sys::exists_here(new_));
  EXPECT_EQ(a::bundle_note(), std::nullopt);
}

TEST_F(RelaunchTest, NorCanItBeRenamedBack) {
  script("exit 0", false);
  fs::create_directories(old_);
  EXPECT_FALSE(a::relaunch_or_restore(old_, new_, {}, "quarn-desktop", quick));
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
