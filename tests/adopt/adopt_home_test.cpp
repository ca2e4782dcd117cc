// Locating the bundle and adopting older homes, against real folders, links
// and test daemons serving the older homes.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "adopt/home.hpp"
#include "adopt_support.hpp"
#include "daemon/rpc.hpp"
#include "support/fake_daemon.hpp"
#include "takeover/harness.hpp"
#include "daemon/start.hpp"
#include "runtime.hpp"
#include "app/startup.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

using adopt::Place;
namespace a = quarn::adopt;

// Adds nothing to AdoptTest: each test below plants the older and new homes it needs through the
// base's helpers before calling a::home().
class HomeTest : public AdoptTest {};

// A running daemon in the older home is stopped and its home adopted in one call; the log line
// ends with the stopped daemon's pid, and a second call changes nothing and adds no log line.
TEST_F(HomeTest, FreshInstallStopsTheOlderDaemonAndMovesItsHome) {
  Tree files = sample_home("corvel");
  plant(corvel(), files);
  pid_t pid = start_daemon(corvel());

  // a::home() yields nullopt when there is no problem for the user; every test here reads an
  // engaged result as the problem text.
  EXPECT_EQ(a::home(), std::nullopt);

  // Polled for up to five seconds, so the test still passes if the stopped daemon is still exiting
  // when a::home() returns.
  EXPECT_TRUE(poll_until([&] { return !sys::process_exists(static_cast<std::uint32_t>(pid)); }, std::chrono::seconds(5)));
  EXPECT_EQ(sys::entry_kind(corvel()), sys::EntryKind::Link);
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  // The marker in the new home holds the older home's path followed by a newline.
  EXPECT_EQ(read_file(quarn() / "adopted-from"), corvel().string() + "\n");
  EXPECT_EQ(snapshot(quarn()), files);
  // The part naming the stopped daemon and its pid is there because one was running; the next
  // test's adoption line, with no daemon, lacks it.
  EXPECT_EQ(start_log(quarn()), std::vector<std::string>{"quarn: moved " + corvel().string() + " to " + quarn().string() +
                                                         "; " + corvel().string() + " now links to it (stopped its daemon, pid " +
                                                         std::to_string(pid) + ")"});
  EXPECT_EQ(a::problem(), std::nullopt);
  EXPECT_TRUE(a::settled());

  // The next run finds everything in place and says nothing more.
  EXPECT_EQ(a::home(), std::nullopt);
  // Still one line: a run that finds everything in place writes nothing to the start log.
  EXPECT_EQ(start_log(quarn()).size(), 1u);
}

// The home at corvel() is handled first; once it is moved the new home exists, so hadrix() falls
// into the both-exist case and is only noted, and the log keeps that order.
TEST_F(HomeTest, BothOlderHomesTheFirstIsAdoptedTheSecondLeftAlone) {
  Tree c = sample_home("corvel"), h = sample_home("hadrix");
  plant(corvel(), c);
  plant(hadrix(), h);

  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(snapshot(quarn()), c);
  EXPECT_EQ(snapshot(hadrix()), h);
  EXPECT_EQ(start_log(quarn()),
            (std::vector<std::string>{
                "quarn: moved " + corvel().string() + " to " + quarn().string() + "; " + corvel().string() + " now links to it",
                "quarn: both " + hadrix().string() + " and " + quarn().string() + " exist; using " + quarn().string() +
                    " and leaving " + hadrix().string() + " alone"}));
}

// A new home with data of its own and a live older daemon: the returned text names both paths and
// the pid, the daemon is not stopped and neither home changes.
TEST_F(HomeTest, UsedNewHomeAndARunningOlderDaemonChangeNothing) {
  Tree c = sample_home("corvel"), q = sample_home("quarn");
  plant(corvel(), c);
  plant(quarn(), q);
  pid_t pid = start_daemon(corvel());

  auto problem = a::home();
  ASSERT_TRUE(problem);
  // Shorthands for the older path, the new path and the pid in the expected text.
  const std::string o = corvel().string(), n = quarn().string(), p = std::to_string(pid);
  EXPECT_EQ(*problem, "Corvel is still running from " + o + ", and " + n +
                          " already holds Quarn data of its own, so Quarn started nothing. To carry Corvel' sessions "
                          "over, quit Quarn, move " + n + " aside and open Quarn again. To keep " + n +
                          ", stop Corvel with: kill " + p + " (its agents keep running), then click Start in Quarn.");
  // a::problem() holds the same text the last a::home() returned.
  EXPECT_EQ(a::problem(), problem);
  EXPECT_FALSE(a::settled());
  EXPECT_TRUE(sys::process_exists(static_cast<std::uint32_t>(pid)));
  EXPECT_EQ(snapshot(corvel()), c);
  EXPECT_EQ(snapshot(quarn()), q);
}

// The fake daemon's reply carries no pid, so the advice ends without a kill command and its pid.
TEST_F(HomeTest, BothRunningTextWithoutAPid) {
  Tree q = sample_home("quarn");
  plant(quarn(), q);
  fs::create_directories(corvel());
  FakeDaemon d(corvel() / "daemon.sock", fake::reply("{\"ok\":true}\n"));
  auto problem = a::home();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find(", stop Corvel, then click Start in Quarn."), std::string::npos) << *problem;
}

// A new home holding only a log file counts as unused when the older home has state: it is renamed
// to .quarn.empty-<seconds> beside the homes with its files kept, and the older home takes its
// place.
TEST_F(HomeTest, AnEmptyNewHomeIsSetAsideForAnOlderOneWithState) {
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  fs::create_directories(quarn() / "logs");
  write_file(quarn() / "logs" / "old.log", "kept");

  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(snapshot(quarn()), c);
  EXPECT_FALSE(fs::exists(quarn() / "logs" / "old.log"));
  std::vector<fs::path> aside;
  // Collects every entry of user_ with the set-aside prefix; exactly one may exist.
  for (const auto& e : fs::directory_iterator(user_))
    if (e.path().filename().string().starts_with(".quarn.empty-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0] / "logs" / "old.log"), "kept");
  // The suffix after the prefix is read as seconds since the epoch, so a name ending in -12345
  // yields 12345; it must lie within 60 seconds of now.
  auto secs = std::stoll(aside[0].filename().string().substr(std::string(".quarn.empty-").size()));
  EXPECT_NEAR(secs, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);
  auto log = start_log(quarn());
  // Two lines: the set-aside comes first, then the adoption it made room for.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "quarn: moved the unused " + quarn().string() + " aside to " + aside[0].string());
}

// An older home with only an empty logs folder has no state, so the empty new home is not set
// aside and both stay folders.
TEST_F(HomeTest, AnEmptyNewHomeAndAnOlderHomeWithoutStateAreBothKept) {
  fs::create_directories(corvel() / "logs");
  fs::create_directories(quarn());
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(sys::entry_kind(corvel()), sys::EntryKind::Directory);
  EXPECT_EQ(sys::entry_kind(quarn()), sys::EntryKind::Directory);
  // Not settled either: ~/.quarn is unused while an older home is a folder.
  EXPECT_FALSE(a::settled());
}

// After an adoption, deleting the link at the older place and running again rebuilds it from the
// marker in the new home and logs the repair as a second line.
TEST_F(HomeTest, ALostLinkIsMadeAgainFromTheMarker) {
  plant(corvel(), sample_home("corvel"));
  ASSERT_EQ(a::home(), std::nullopt);
  fs::remove(corvel());

  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  auto log = start_log(quarn());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "quarn: " + corvel().string() + " was missing; linked it to " + quarn().string() + " again");
}

// With the place forced to Elsewhere, nothing is moved and the new home is not created; the
// returned text says where the sessions are and that the copy must run from Applications.
TEST_F(HomeTest, OutsideApplicationsNothingMovesAndTheSessionsArePointedOut) {
  // The adoption state is reset before the place is forced, as in every test here that sets PLACE.
  a::reset_for_tests();
  a::PLACE.set(Place::Elsewhere);
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  auto problem = a::home();
  EXPECT_EQ(problem, "Your Corvel sessions are in " + corvel().string() +
                         ". Quarn carries them over only when it runs from your Applications folder: move Quarn there "
                         "and open it again.");
  EXPECT_EQ(snapshot(corvel()), c);
  EXPECT_FALSE(fs::exists(quarn()));
}

// Two setups that adopt nothing: QUARN_HOME set to a custom path, and a copy whose place is
// Unplaced; the older home stays a folder with the same files.
TEST_F(HomeTest, ACustomHomeOrAnUnplacedCopyAdoptsNothing) {
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  {
    ScopedEnv custom("QUARN_HOME", (tmp_ / "custom").string());
    EXPECT_EQ(a::home(), std::nullopt);
    EXPECT_TRUE(a::settled() == false);  // the custom home does not exist
  }
  a::reset_for_tests();
  // Unplaced: even with HOME set and an older home present, a::home() reports no problem and moves
  // nothing.
  a::PLACE.set(Place::Unplaced);
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(snapshot(corvel()), c);
  EXPECT_EQ(sys::entry_kind(corvel()), sys::EntryKind::Directory);
  EXPECT_FALSE(fs::exists(quarn()));
}

// Two older places that are links not leading to the new home, one to an existing folder and one
// dangling, each get a log note with its own wording and are kept as they are.
TEST_F(HomeTest, LinksThatDoNotLeadHomeAreLeftAloneWithANote) {
  fs::create_directories(quarn());
  write_file(quarn() / "state.db", "q");
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_symlink(tmp_ / "elsewhere", corvel());
  fs::create_symlink(tmp_ / "vanished", hadrix());  // its target is gone

  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(start_log(quarn()),
            (std::vector<std::string>{
                "quarn: " + corvel().string() + " links to " + (tmp_ / "elsewhere").string() + ", not to " +
                    quarn().string() + "; using " + quarn().string() + " and leaving " + corvel().string() + " alone",
                "quarn: " + hadrix().string() + " is a link that does not lead to " + quarn().string() + "; using " +
                    quarn().string() + " and leaving " + hadrix().string() + " alone"}));
  // The dangling link still names its vanished target.
  EXPECT_EQ(fs::read_symlink(hadrix()), tmp_ / "vanished");
}

// Only the first worktreeRoot line naming the older product's folder is rewritten in the moved
// configuration; the identical line after it keeps its old value.
TEST_F(HomeTest, TheWorktreeRootOfTheOlderProductIsRewrittenOnce) {
  const std::string line = "worktreeRoot = \"~/.corvel/worktrees\"\n";
  plant(corvel(), {{"state.db", "s"}, {"config.toml", "a = 1\n" + line + line}});
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(read_file(quarn() / "config.toml"), "a = 1\nworktreeRoot = \"~/.quarn/worktrees\"\n" + line);

  // Called directly, both lines are rewritten, as each names a different older product; text with
  // no such line comes back unchanged.
  EXPECT_EQ(a::rewrite_worktree_root("worktreeRoot = \"~/.hadrix/worktrees\"\nworktreeRoot = \"~/.corvel/worktrees\""),
            "worktreeRoot = \"~/.quarn/worktrees\"\nworktreeRoot = \"~/.quarn/worktrees\"");
  EXPECT_EQ(a::rewrite_worktree_root("x"), "x");
}

// ---- what may be planted in an older home ----------------------------------

// A link where the marker goes: the file it names is not written.
TEST_F(HomeTest, AMarkerLinkIsNotFollowed) {
  // Before the adoption the older home holds an adopted-from link to a file outside it.
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  write_file(tmp_ / "victim", "precious");
  fs::create_symlink(tmp_ / "victim", corvel() / "adopted-from");

  // The adoption succeeds, the file behind the link keeps its contents, and the link itself moves
  // into the new home unchanged.
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(read_file(tmp_ / "victim"), "precious");
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  EXPECT_EQ(snapshot(quarn()), c);
  EXPECT_EQ(fs::read_symlink(quarn() / "adopted-from"), tmp_ / "victim");
  // The next run reads the link's text as no marker of ours and repairs nothing.
  fs::remove(corvel());
  // With the older place gone and the marker a link, the run neither recreates the older place nor
  // touches the file the link names.
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_FALSE(sys::exists_here(corvel()));
  EXPECT_EQ(read_file(tmp_ / "victim"), "precious");
}

// A configuration kept with the user's dotfiles and linked into the home:
// the file it names is rewritten in its own folder, and the link stays.
TEST_F(HomeTest, ALinkedConfigurationIsRewrittenWhereItLies) {
  // The real configuration sits two links away from the older home, readable and writable by its
  // owner only.
  const fs::path dotfiles = tmp_ / "dotfiles";
  fs::create_directories(dotfiles / "corvel");
  write_file(dotfiles / "corvel" / "config.toml", "a = 1\nworktreeRoot = \"~/.corvel/worktrees\"\n");
  // Owner-only permissions are set so the check below shows the rewrite keeps them.
  fs::permissions(dotfiles / "corvel" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // Through a link to a link, as some dotfile managers make them.
  fs::create_symlink(dotfiles / "corvel" / "config.toml", dotfiles / "current.toml");
  plant(corvel(), {{"state.db", "s"}});
  fs::create_symlink(dotfiles / "current.toml", corvel() / "config.toml");

  // The older home's configuration link moves as a link, the middle link still leads to the real
  // file, and only the real file's worktreeRoot line changes.
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(fs::read_symlink(quarn() / "config.toml"), dotfiles / "current.toml");
  EXPECT_EQ(fs::read_symlink(dotfiles / "current.toml"), dotfiles / "corvel" / "config.toml");
  EXPECT_EQ(read_file(dotfiles / "corvel" / "config.toml"), "a = 1\nworktreeRoot = \"~/.quarn/worktrees\"\n");
  EXPECT_EQ(fs::status(dotfiles / "corvel" / "config.toml").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Just the two entries remain in the dotfiles folder, so the rewrite leaves no other file beside
  // the real one; snapshot shows a link as '-> target'.
  EXPECT_EQ(snapshot(dotfiles), (Tree{{"corvel/config.toml", "a = 1\nworktreeRoot = \"~/.quarn/worktrees\"\n"},
                                      {"current.toml", "-> " + (dotfiles / "corvel" / "config.toml").string()}}));
}

// A configuration link to a missing file moves as it is, and nothing is created at its target.
TEST_F(HomeTest, ALinkedConfigurationThatLeadsNowhereIsLeftAlone) {
  plant(corvel(), {{"state.db", "s"}});
  fs::create_symlink(tmp_ / "gone.toml", corvel() / "config.toml");
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(fs::read_symlink(quarn() / "config.toml"), tmp_ / "gone.toml");
  EXPECT_FALSE(sys::exists_here(tmp_ / "gone.toml"));
}

// A fifo where the adoption opens something: the launch goes on (run in a
// process of its own, which would otherwise wait for a writer for ever).
TEST_F(HomeTest, AFifoInAnOlderHomeNeverHoldsTheLaunch) {
  // Each case gives where a fifo is put and the kind the older place must have after a run in a
  // separate probe process.
  const fs::path o = corvel(), n = quarn();
  struct Case {
    const char* name;
    std::function<fs::path()> plant;
    sys::EntryKind corvel_after;
  } cases[] = {
      {"the older home itself", [&] { return o; }, sys::EntryKind::Other},
      {"its configuration",
       [&] {
         plant(o, {{"state.db", "s"}});
         return o / "config.toml";
       },
       sys::EntryKind::Link},
      {"its marker",
       [&] {
         plant(o, {{"state.db", "s"}});
         return o / "adopted-from";
       },
       sys::EntryKind::Link},
      {"the new home's marker",
       [&] {
         plant(n, {{"state.db", "q"}});
         return n / "adopted-from";
       },
       sys::EntryKind::Missing},
  };
  // The older home itself as a fifo stays one; a fifo as configuration or marker in an older home
  // with state moves with it and the older place becomes a link; a fifo as the new home's marker
  // with no older home leaves the older place missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both homes are cleared so each case starts from only what its plant step makes.
    fs::remove_all(corvel());
    fs::remove_all(quarn());
    fs::path fifo = c.plant();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Exit code 0 and the output ok show the launch went on despite the fifo.
    ProbeRun run = run_probe({"home"}, {{"ADOPT_PLACE", "apps"}});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "ok");
    EXPECT_EQ(sys::entry_kind(corvel()), c.corvel_after);
    // For the two cases that adopt, the fifo must have moved into the new home under the same
    // name.
    if (c.corvel_after == sys::EntryKind::Link) {
      EXPECT_EQ(sys::entry_kind(quarn() / fifo.filename()), sys::EntryKind::Other);  // still the fifo
    }
  }
}

// A process answering on the older home's socket that cannot be confirmed as the older daemon
// stops the adoption, with one text when the reply gives a pid and another when it gives none.
TEST_F(HomeTest, ADaemonThatIsNotOursStopsTheAdoption) {
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  // A live process that is not a daemon, so its pid can be put in the fake reply.
  pid_t sleeper = start_sleeper();
  {
    FakeDaemon d(corvel() / "daemon.sock", fake::reply("{\"ok\":true,\"pid\":" + std::to_string(sleeper) + "}\n"));
    auto problem = a::home();
    EXPECT_EQ(problem, "Process " + std::to_string(sleeper) + " answers on " + corvel().string() +
                           "/daemon.sock but doesn't look like Corvel' daemon, so Quarn stopped nothing and left "
                           "everything there. If it is Corvel, quit it with: kill " + std::to_string(sleeper) +
                           " (your agents keep running), then click Start in Quarn.");
  }
  {
    FakeDaemon d(corvel() / "daemon.sock", fake::reply("{\"ok\":true}\n"));
    EXPECT_EQ(a::home(), "Something answers on " + corvel().string() +
                             "/daemon.sock but doesn't say which process it is, so Quarn stopped nothing and left "
                             "everything there. Quit Corvel, then click Start in Quarn.");
  }
  // The named process is not signalled, and the older home is still a folder with every file in
  // one place.
  EXPECT_TRUE(sys::process_exists(static_cast<std::uint32_t>(sleeper)));
  EXPECT_TRUE(at_exactly_one(c, corvel(), quarn()));
  EXPECT_EQ(sys::entry_kind(corvel()), sys::EntryKind::Directory);

  // Once the cause is gone, the next run moves the home.
  EXPECT_EQ(a::home(), std::nullopt);
  // The fake daemons ended with their blocks, so this run moved every file into the new home.
  EXPECT_EQ(snapshot(quarn()), c);
}

// A daemon started so that it ignores termination is not stopped by the adoption; the text names
// its pid, the new home is never created, and after a SIGKILL the next run adopts.
TEST_F(HomeTest, ADaemonThatIgnoresTermLeavesEverythingThere) {
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  pid_t pid = start_daemon(corvel(), {{"ignore_term", true}});
  auto problem = a::home();
  const std::string p = std::to_string(pid);
  EXPECT_EQ(problem, "Corvel (pid " + p + ") is still running from " + corvel().string() +
                         " and didn't stop, so Quarn left everything there. Stop it with: kill " + p +
                         " (your agents keep running), then click Start in Quarn.");
  EXPECT_TRUE(at_exactly_one(c, corvel(), quarn()));
  EXPECT_FALSE(fs::exists(quarn()));

  ::kill(pid, SIGKILL);
  // Waits up to five seconds until nothing answers on the older home's socket before the retry.
  ASSERT_TRUE(poll_until([&] { return !ping_in(corvel()); }, std::chrono::seconds(5)));
  // The socket file is removed so the older home holds only its planted files before the retry.
  fs::remove(corvel() / "daemon.sock");
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(snapshot(quarn()), c);
}

// A bundle note set before the runs is printed to stderr while runs have a problem, only once
// across two of them, and is neither logged nor cleared until a run without a problem writes it to
// the start log and clears it.
TEST_F(HomeTest, TheBundleNoteWaitsForARunWithoutAProblem) {
  a::set_bundle_note("couldn't rename X to Quarn.app (busy); running from where it is");
  fs::create_directories(quarn());
  write_file(quarn() / "state.db", "q");
  fs::create_directories(corvel());
  // The new home has state and a fake daemon with a pid answers in the older home, so each
  // a::home() below returns a problem until it stops.
  FakeDaemon d(corvel() / "daemon.sock", fake::reply("{\"ok\":true,\"pid\":4242}\n"));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(a::home());
  EXPECT_TRUE(a::home());
  std::string err = ::testing::internal::GetCapturedStderr();
  // A single line although a::home() ran twice.
  EXPECT_EQ(err, "quarn: couldn't rename X to Quarn.app (busy); running from where it is\n");
  EXPECT_TRUE(a::bundle_note());
  EXPECT_TRUE(start_log(quarn()).empty());

  d.stop();
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_EQ(a::bundle_note(), std::nullopt);
  EXPECT_EQ(start_log(quarn()).back(), "quarn: couldn't rename X to Quarn.app (busy); running from where it is");
}

// With HOME unset, a::home() reports nothing, nothing is settled, the bundle note is kept and
// migrates() is false.
TEST_F(HomeTest, WithoutHomeNothingHappensNotEvenBookkeeping) {
  ScopedEnv no_home("HOME", std::nullopt);
  a::set_bundle_note("n");
  EXPECT_EQ(a::home(), std::nullopt);
  EXPECT_FALSE(a::settled());
  EXPECT_EQ(a::bundle_note(), "n");
  EXPECT_FALSE(a::migrates());
}

// A missing new home beside an older folder is Fresh; any entry at the new place, even a dangling
// link, is Both; an empty new folder is unused but still Both while the older home has no state; a
// state.db in the older home makes it Vacant; a daemon.sock in the new home makes it used, so Both
// again.
TEST_F(HomeTest, FateAndUnused) {
  fs::create_directories(corvel());
  EXPECT_EQ(a::fate(quarn(), corvel()).kind, a::FateKind::Fresh);
  fs::create_symlink(tmp_ / "nowhere", quarn());  // even a dangling link exists
  EXPECT_EQ(a::fate(quarn(), corvel()).kind, a::FateKind::Both);
  EXPECT_FALSE(a::unused(quarn()));
  fs::remove(quarn());
  fs::create_directories(quarn());
  EXPECT_TRUE(a::unused(quarn()));
  EXPECT_EQ(a::fate(quarn(), corvel()).kind, a::FateKind::Both);
  write_file(corvel() / "state.db", "");
  EXPECT_EQ(a::fate(quarn(), corvel()).kind, a::FateKind::Vacant);
  write_file(quarn() / "daemon.sock", "");
  EXPECT_FALSE(a::unused(quarn()));
  EXPECT_EQ(a::fate(quarn(), corvel()).kind, a::FateKind::Both);
  FakeDaemon d(corvel() / "daemon.sock", fake::reply("{\"ok\":true,\"pid\":77}\n"));
  auto f = a::fate(quarn(), corvel());
  // A daemon answering in the older home outranks the Both case above, and its reported pid is
  // kept.
  EXPECT_EQ(f.kind, a::FateKind::Running);
  EXPECT_EQ(f.pid, 77u);
}

// a::ours reads the bundle's Contents/Info.plist: the exact identifier passes, the older product's
// identifier passes too, a longer identifier that starts with it fails, and a missing bundle
// fails.
TEST_F(HomeTest, OursReadsTheInfoPlist) {
  auto plist = [&](const std::string& name, const std::string& text) {
    fs::create_directories(tmp_ / name / "Contents");
    write_file(tmp_ / name / "Contents" / "Info.plist", text);
    return tmp_ / name;
  };
  EXPECT_TRUE(a::ours(plist("A.app", "<key>CFBundleIdentifier</key><string>dev.quarn.desktop</string>"), "dev.quarn.desktop"));
  EXPECT_TRUE(a::ours(plist("B.app", "<string>dev.corvel.desktop</string>"), "dev.quarn.desktop"));
  EXPECT_FALSE(a::ours(plist("C.app", "<string>dev.quarn.desktop.other</string>"), "dev.quarn.desktop"));
  EXPECT_FALSE(a::ours(tmp_ / "missing.app", "dev.quarn.desktop"));
}

// start() runs the adoption before launching: placed Elsewhere, the adoption's problem becomes
// start's error; placed InApplications, the home is adopted with no problem and start still fails
// afterwards.
TEST_F(HomeTest, StartRunsTheAdoptionFirst) {
  a::reset_for_tests();
  a::PLACE.set(Place::Elsewhere);
  Tree c = sample_home("corvel");
  plant(corvel(), c);
  auto started = start();
  ASSERT_FALSE(started);
  // start's error is the same text a::problem() holds.
  EXPECT_EQ(started.error(), a::problem());
  EXPECT_TRUE(started.error().starts_with("Your Corvel sessions are in "));

  // Once the copy is in Applications, the next start adopts first (and then
  // fails to launch: this test has no runtime).
  a::reset_for_tests();
  a::PLACE.set(Place::InApplications);
  started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(a::problem(), std::nullopt);
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  EXPECT_EQ(snapshot(quarn()), c);
}

// The set-up step keeps a separate earlier home's "bin/corvel" running this
// runtime, from Applications only.
TEST_F(HomeTest, TheEarlierCommandScriptIsRepointed) {
  // The bundle's runtime folder gets BUILD, node and quarn/cli.mjs, as make_bundle below also
  // writes.
  fs::path resources = user_ / "Applications" / "Quarn.app" / "Contents" / "Resources";
  fs::path runtime = resources / "runtime";
  fs::create_directories(runtime / "quarn");
  write_file(runtime / "BUILD", "7\n");
  write_file(runtime / "node", "");
  write_file(runtime / "quarn" / "cli.mjs", "");
  plant(quarn(), {{"state.db", "q"}});
  const std::string old_script = "#!/bin/sh\n# Written by Corvel.app: runs the app's Corvel.\nexec old\n";
  // The older home keeps its own bin/corvel script, while the new home has state of its own.
  plant(corvel(), {{"bin/corvel", old_script}});

  // Hooks stubbed so find_runtime_and_start needs no daemon: posts are dropped, opening succeeds
  // and each takeover reports Ours.
  StartupHooks hooks;
  hooks.post = [](const std::string&, const std::string&) {};
  hooks.open_first = [] { return Status{}; };
  hooks.takeover = [](const std::string&, const fs::path&) -> Takeover { return Ours{}; };
  RuntimeSearch search;
  search.resources = resources;

  a::reset_for_tests();
  a::PLACE.set(Place::Elsewhere);
  find_runtime_and_start(search, hooks);
  // Run from Elsewhere, the script is left byte for byte.
  EXPECT_EQ(read_file(corvel() / "bin" / "corvel"), old_script);

  // BUNDLE and INSTALLED are reset with the adoption state before the second run, and again at the
  // end so later tests start without them.
  BUNDLE.reset_for_tests();
  INSTALLED.reset_for_tests();
  a::reset_for_tests();
  a::PLACE.set(Place::InApplications);
  find_runtime_and_start(search, hooks);
  // Run from InApplications, the script becomes what bin_script writes for its path and this
  // runtime.
  EXPECT_EQ(read_file(corvel() / "bin" / "corvel"), bin_script(corvel() / "bin" / "corvel", runtime));
  BUNDLE.reset_for_tests();
  INSTALLED.reset_for_tests();
}

// ---- locate -----------------------------------------------------------------

class PlaceTest : public AdoptTest {
 protected:
  // A bundle with a complete runtime at `bundle`; returns its executable.
  fs::path make_bundle(const fs::path& bundle, bool runtime = true) {
    // The stub executable goes in Contents/MacOS; with runtime set, Contents/Resources/runtime
    // also gets BUILD, node and quarn/cli.mjs.
    fs::path exe = bundle / "Contents" / "MacOS" / "quarn-desktop";
    fs::create_directories(exe.parent_path());
    write_file(exe, "#!/bin/sh\n");
    if (runtime) {
      fs::path rt = bundle / "Contents" / "Resources" / "runtime";
      fs::create_directories(rt / "quarn");
      write_file(rt / "BUILD", "1\n");
      write_file(rt / "node", "");
      write_file(rt / "quarn" / "cli.mjs", "");
    }
    return exe;
  }
};

// A bundle in Applications or a subfolder of it is InApplications; one in Downloads or
// ApplicationsX is Elsewhere; with no HOME the home's Applications is no candidate either.
TEST_F(PlaceTest, WhereTheBundleLies) {
  EXPECT_EQ(a::place_of(make_bundle(user_ / "Applications" / "Quarn.app"), user_), Place::InApplications);
  EXPECT_EQ(a::place_of(make_bundle(user_ / "Applications" / "Sub" / "Quarn.app"), user_), Place::InApplications);
  EXPECT_EQ(a::place_of(make_bundle(user_ / "Downloads" / "Quarn.app"), user_), Place::Elsewhere);
  EXPECT_EQ(a::place_of(make_bundle(user_ / "ApplicationsX" / "Quarn.app"), user_), Place::Elsewhere);
  // Without HOME, the home's Applications folder is no candidate.
  EXPECT_EQ(a::place_of(user_ / "Applications" / "Quarn.app" / "Contents" / "MacOS" / "quarn-desktop", std::nullopt),
            Place::Elsewhere);
  // A bundle with no runtime, a folder without the .app name, a missing path and a bundle under
  // AppTranslocation, even inside Applications, are all Unplaced.
  EXPECT_EQ(a::place_of(make_bundle(user_ / "Downloads" / "Bare.app", false), user_), Place::Unplaced);
  EXPECT_EQ(a::place_of(make_bundle(user_ / "Downloads" / "NotABundle"), user_), Place::Unplaced);
  EXPECT_EQ(a::place_of(user_ / "nothing" / "here", user_), Place::Unplaced);
  EXPECT_EQ(a::place_of(make_bundle(user_ / "Applications" / "AppTranslocation" / "Quarn.app"), user_),
            Place::Unplaced);
}

// Links are resolved before the folder is judged: a Desktop link to a bundle in Applications is
// InApplications, while a link inside Applications to a bundle in Downloads is Elsewhere.
TEST_F(PlaceTest, ALinkIntoApplicationsIsResolvedFirst) {
  fs::path exe = make_bundle(user_ / "Applications" / "Quarn.app");
  fs::create_directories(user_ / "Desktop");
  fs::create_symlink(user_ / "Applications" / "Quarn.app", user_ / "Desktop" / "Quarn.app");
  EXPECT_EQ(a::place_of(user_ / "Desktop" / "Quarn.app" / "Contents" / "MacOS" / "quarn-desktop", user_),
            Place::InApplications);
  make_bundle(user_ / "Downloads" / "Quarn.app");
  fs::create_symlink(user_ / "Downloads" / "Quarn.app", user_ / "Applications" / "Linked.app");
  EXPECT_EQ(a::place_of(user_ / "Applications" / "Linked.app" / "Contents" / "MacOS" / "quarn-desktop", user_),
            Place::Elsewhere);
}

// HOME reached through a link (image-based systems link /home to
// /var/home): the resolved bundle still lies in the home's Applications.
TEST_F(PlaceTest, AHomeBehindALinkHoldsItsApplicationsFolder) {
  // The home is reached through a link to var/home, yet the bundle made through it still counts as
  // in the home's Applications.
  fs::create_directories(tmp_ / "var" / "home" / "me");
  fs::create_symlink(tmp_ / "var" / "home", tmp_ / "home");
  const fs::path home = tmp_ / "home" / "me";
  fs::path exe = make_bundle(home / "Applications" / "Quarn.app");
  EXPECT_EQ(a::place_of(exe, home), Place::InApplications);
  EXPECT_EQ(a::place_of(make_bundle(home / "Downloads" / "Quarn.app"), home), Place::Elsewhere);
  // The same with the Applications folder itself a link.
  fs::create_directories(tmp_ / "apps");
  // Here the home's Applications entry is itself a link to tmp_/apps, so a bundle made directly in
  // tmp_/apps counts as InApplications for that home.
  fs::path other = tmp_ / "other";
  fs::create_directories(other);
  fs::create_symlink(tmp_ / "apps", other / "Applications");
  EXPECT_EQ(a::place_of(make_bundle(tmp_ / "apps" / "Quarn.app"), other), Place::InApplications);
}

TEST_F(PlaceTest, FoldersComparedComponentByComponent) {
  // The candidates are /Applications, /opt and the home's Applications, in that order.
  std::vector<fs::path> folders = a::applications_folders(fs::path("/home/u"));
  EXPECT_EQ(folders, (std::vector<fs::path>{"/Applications", "/opt", "/home/u/Applications"}));
  EXPECT_TRUE(a::under_any("/opt/Quarn.app", folders));
  // Doubled slashes and '.' components do not stop a match.
  EXPECT_TRUE(a::under_any("/Applications//Quarn.app", folders));
  EXPECT_TRUE(a::under_any("/home/u/Applications/./Quarn.app", folders));
  // A name that merely starts with a candidate's name, or a bundle in the home itself, is under no
  // candidate.
  EXPECT_FALSE(a::under_any("/optional/Quarn.app", folders));
  EXPECT_FALSE(a::under_any("/home/u/Applications2/Quarn.app", folders));
  EXPECT_FALSE(a::under_any("/home/Quarn.app", folders));
}

// A bundle in Applications on a read-only bind mount is Unplaced; once unmounted the same path is
// InApplications again; without root the test is skipped.
TEST_F(PlaceTest, ReadOnlyVolumeCountsAsTranslocated) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (not root)";
  fs::path exe = make_bundle(user_ / "Applications" / "Quarn.app");
  fs::path apps = user_ / "Applications";
  ASSERT_EQ(::mount(apps.c_str(), apps.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, apps.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(a::place_of(exe, user_), Place::Unplaced);
  ::umount(apps.c_str());
  EXPECT_EQ(a::place_of(exe, user_), Place::InApplications);
}

}  // namespace
}  // namespace quarn::testing
