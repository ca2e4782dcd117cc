// Checking and installing as the application does: the update state, the
// notifications and the menu-bar item, driven through recording hooks
// against the local HTTPS feed.

#include <gtest/gtest.h>

#include <mutex>

#include "support/support.hpp"
#include "updater/updates.hpp"
#include "updater_fixture.hpp"

using namespace quarn::updater;
using namespace updater_test;
using quarn::testing::ScopedEnv;

namespace {

// Every hook appends under `m`, because the periodic checker calls the hooks from its own thread
// while the test reads the same fields; tests that poll must take `m` as well.
struct Recorder {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<std::optional<std::string>> tray;
  int told = 0;
  int restarts = 0;

  // The returned hooks capture `this`, so the Recorder must outlive every service built from them.
  // The periodic test allocates its Recorder with new for this reason. `blocker` is returned
  // unchanged on each call, and the bundle is fixed to the fixture's installed copy.
  UpdateHooks hooks(const fs::path& bundle, std::optional<Blocker> blocker = std::nullopt) {
    UpdateHooks h;
    h.post_app = [this](const std::string& t, const std::string& b) {
      std::lock_guard l(m);
      posts.emplace_back(t, b);
    };
    h.set_update = [this](const std::optional<std::string>& v) {
      std::lock_guard l(m);
      tray.push_back(v);
    };
    h.tell_update = [this] {
      std::lock_guard l(m);
      ++told;
    };
    h.restart = [this] {
      std::lock_guard l(m);
      ++restarts;
    };
    // No count is returned, so the check URL gets no `i`, `v` or `os` parameters;
    // TheCountRidesOnTheFeedRequest overrides this hook to test them.
    h.count = [](std::string_view) { return std::optional<Count>(); };
    h.blocker = [blocker] { return blocker; };
    h.bundle = [bundle] { return bundle; };
    return h;
  }
};

// The notice a check posts for an installable copy that finds 0.2.0; a package-managed copy gets a
// different body under the same title.
const std::pair<std::string, std::string> kReady{"Quarn 0.2.0 is ready",
                                                 "Choose Restart to Update in the Quarn menu or the menu-bar menu."};

// Each test starts with the installed 0.1.24 bundle under apps_ and a 0.2.0 bundle under src_,
// which make_release packs into a feed release.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle(bundle_, "0.1.24");
    make_bundle(src_ / "Quarn.app", "0.2.0");
  }
  // The counter is static, so it keeps rising across every test in the process, and each release
  // gets its own directory on the shared feed server. For example, two calls in one test give
  // "Name1" and "Name2", and the next test continues at 3.
  std::string slot() {
    static int n = 0;
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + std::to_string(++n);
  }
  // The URL passed here is only the configured default; every check in these tests takes its feed
  // from QUARN_UPDATE_FEED instead, and the reserved .invalid domain is never reached.
  std::unique_ptr<UpdateService> service(std::optional<Blocker> blocker = std::nullopt) {
    return std::make_unique<UpdateService>(updates_, rec_.hooks(bundle_, blocker), Feed::get().options(),
                                           "https://updates.invalid/linux/latest.json");
  }

  // bundle_ is built from apps_, so it must stay declared after the temporary directories for
  // member initialisation to see a constructed apps_.
  quarn::testing::TempDir apps_, src_;
  fs::path bundle_ = apps_ / "Quarn.app";
  // The update state shared by the service and the test: `pending` holds the release to install,
  // and `busy` marks an install in progress. The tests set both directly.
  Updates updates_;
  Recorder rec_;
};

TEST_F(Service, ChecksAnnounceAReleaseOnceUnlessAsked) {
  std::string feed = make_release(src_ / "Quarn.app", slot());
  ScopedEnv env("QUARN_UPDATE_FEED", feed);
  auto s = service();

  // false marks a periodic check. Finding a release posts the notice once, shows the menu-bar
  // item, tells the update and stores the release as pending.
  auto found = s->check(false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "0.2.0");
  EXPECT_EQ(rec_.posts, (std::vector{kReady}));
  EXPECT_EQ(rec_.tray, (std::vector<std::optional<std::string>>{"0.2.0"}));
  EXPECT_EQ(rec_.told, 1);
  EXPECT_EQ(s->status_json(), R"({"version":"0.2.0","notes":null,"installing":false})");
  ASSERT_TRUE(updates_.pending.copy());

  // A repeated periodic check of the same release posts nothing; a manual check (true) posts
  // again.
  ASSERT_TRUE(s->check(false));
  EXPECT_EQ(rec_.posts.size(), 1u) << "the periodic check does not repeat itself";
  ASSERT_TRUE(s->check(true));
  EXPECT_EQ(rec_.posts, (std::vector{kReady, kReady})) << "a manual check always tells";

  // While an install runs, a check changes nothing.
  updates_.pending.replace(std::nullopt);
  // With busy set, the check still reports the version, but it does not restore the pending
  // release or post anything.
  updates_.busy = true;
  auto during = s->check(true);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, "0.2.0");
  EXPECT_FALSE(updates_.pending.copy());
  EXPECT_EQ(rec_.posts.size(), 2u);
  // The tray size is pinned so that any change to the menu-bar item during the install would show
  // up here.
  EXPECT_EQ(rec_.tray.size(), 3u);
}

// The first block checks that a 204 answer means no release, returned as false rather than an
// error. A manual check says so, and the view shown before is not cleared.
TEST_F(Service, ManualChecksReportWhatPeriodicOnesKeepQuiet) {
  auto s = service();
  s->show(UpdateView{"0.1.30", std::string("old"), false});
  {
    ScopedEnv env("QUARN_UPDATE_FEED", Feed::get().url("status/204"));
    auto r = s->check(true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(rec_.posts.back(), (std::pair<std::string, std::string>{"Quarn is up to date", ""}));
    EXPECT_EQ(s->status_json(), R"({"version":"0.1.30","notes":"old","installing":false})") << "an earlier view stays";
  }
  {
    // A server error becomes kInvalidFeed. The periodic check stays silent and the manual check
    // posts the error text as the body.
    ScopedEnv env("QUARN_UPDATE_FEED", Feed::get().url("status/500"));
    size_t before = rec_.posts.size();
    EXPECT_EQ(s->check(false).error(), std::string(kInvalidFeed));
    EXPECT_EQ(rec_.posts.size(), before) << "periodic: silent";
    EXPECT_EQ(s->check(true).error(), std::string(kInvalidFeed));
    EXPECT_EQ(rec_.posts.back(), (std::pair<std::string, std::string>{"Couldn't check for updates", std::string(kInvalidFeed)}));
  }
  // URLs refused before any request is made, including plain http, which check_endpoint rejects
  // even on loopback. Not even a manual check posts for these.
  struct Bad {
    std::string feed, error;
  } bad[] = {{"not a url", "relative URL without a base"},
             {"", "relative URL without a base"},
             {"http://127.0.0.1:9/latest.json", kInsecureEndpoint}};
  for (const auto& b : bad) {
    ScopedEnv env("QUARN_UPDATE_FEED", b.feed);
    size_t before = rec_.posts.size();
    EXPECT_EQ(s->check(true).error(), b.error) << b.feed;
    EXPECT_EQ(rec_.posts.size(), before) << b.feed << ": nothing is posted";
  }
}

TEST_F(Service, TheCountRidesOnTheFeedRequest) {
  std::string feed = make_release(src_ / "Quarn.app", slot());
  ScopedEnv env("QUARN_UPDATE_FEED", feed + "?x=1");
  auto hooks = rec_.hooks(bundle_);
  hooks.count = [](std::string_view v) {
    return std::optional<Count>(Count{"0f8fad5b-d9cb-469f-a165-70867728950e", std::string(v), "12"});
  };
  UpdateService s(updates_, hooks, Feed::get().options(), "https://updates.invalid/linux/latest.json");
  ASSERT_TRUE(s.check(false));
  std::string log = read_file(Feed::get().www() / "requests.log");
  EXPECT_NE(log.find("latest.json?x=1&i=0f8fad5b-d9cb-469f-a165-70867728950e&v=0.1.24&os=12\t"), std::string::npos)
      << log;
}

// One service runs through a sequence that shares state: an install with nothing pending, a
// refusal by a blocked copy, a busy no-op, a bad signature, and then a good install. Each step
// depends on the pending and busy values the step before left behind.
TEST_F(Service, InstallRefusalsAndAFailureThatCanBeRetried) {
  // Nothing pending: the view is cleared, nothing is said.
  auto s = service();
  // Nothing is pending yet, so install succeeds without doing anything and clears this shown view
  // to null.
  s->show(UpdateView{"0.2.0", std::nullopt, false});
  EXPECT_TRUE(s->install());
  EXPECT_EQ(s->status_json(), "null");
  EXPECT_TRUE(rec_.posts.empty());
  EXPECT_FALSE(updates_.busy);

  // A release signed with another key fails, and is pending again.
  std::string name = slot();
  // The release is signed with the feed's other key. The check still succeeds, because the
  // signature is only verified by install.
  std::string bad_feed = make_release(src_ / "Quarn.app", name, Feed::get().other_key());
  {
    ScopedEnv env("QUARN_UPDATE_FEED", bad_feed);
    ASSERT_TRUE(s->check(false));
  }
  // A blocked copy refuses and keeps everything.
  auto blocked = std::make_unique<UpdateService>(updates_, rec_.hooks(bundle_, Blocker::Quote), Feed::get().options(),
                                                 "https://updates.invalid/linux/latest.json");
  // A blocked copy refuses before touching the pending release or busy, posts how to move the app,
  // and calls tell_update once more.
  int told = rec_.told;
  EXPECT_EQ(blocked->install().error(), "Quote");
  EXPECT_EQ(rec_.posts.back(),
            (std::pair<std::string, std::string>{"Quarn can't update itself from here",
                                                 "Move Quarn to your Applications folder, open it from there, and "
                                                 "choose Restart to Update again."}));
  EXPECT_EQ(rec_.told, told + 1);
  EXPECT_TRUE(updates_.pending.copy());
  EXPECT_FALSE(updates_.busy);

  // A second request while one runs returns at once.
  updates_.busy = true;
  // While busy is set, install returns success at once, without posting or consuming the pending
  // release.
  size_t posts = rec_.posts.size();
  EXPECT_TRUE(s->install());
  EXPECT_EQ(rec_.posts.size(), posts);
  EXPECT_TRUE(updates_.pending.copy()) << "untouched";
  updates_.busy = false;

  // The failed install must leave the bundle byte for byte as it was, restore the pending release
  // and the menu-bar item, and request no restart.
  auto before = snapshot(bundle_);
  auto failed = s->install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kOtherKey);
  EXPECT_EQ(rec_.posts.back(), (std::pair<std::string, std::string>{"Couldn't update Quarn", kOtherKey}));
  EXPECT_TRUE(updates_.pending.copy()) << "the release is pending again";
  EXPECT_FALSE(updates_.busy);
  EXPECT_EQ(rec_.tray.back(), "0.2.0") << "the menu-bar item is back";
  EXPECT_EQ(s->status_json(), R"({"version":"0.2.0","notes":null,"installing":false})");
  EXPECT_EQ(snapshot(bundle_), before);
  EXPECT_EQ(rec_.restarts, 0);

  // A good release installs and asks for the restart.
  {
    // A fresh release signed with the right key replaces the bad one as pending.
    ScopedEnv env("QUARN_UPDATE_FEED", make_release(src_ / "Quarn.app", slot()));
    ASSERT_TRUE(s->check(false));
  }
  auto ok = s->install();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(rec_.restarts, 1);
  EXPECT_EQ(snapshot(bundle_), snapshot(src_ / "Quarn.app"));
  // Busy stays set after a successful install, so a second request during the restart does
  // nothing.
  EXPECT_TRUE(updates_.busy) << "stays set until the restart";
  EXPECT_EQ(s->status_json(), R"({"version":"0.2.0","notes":null,"installing":true})");
}

// A copy the package manager installed learns of a release (the pages show
// it) but offers no install: the notice says where to update, the menu-bar
// item stays hidden, and an install asked for anyway is refused with the
// same words, leaving the bundle as it was.
TEST_F(Service, APackageManagedCopyLearnsOfReleasesButLeavesThemToThePackageManager) {
  // With the PackageManaged blocker, a check announces the release with this text as its body and
  // offers no install item. An install is refused under the refusal title, with the same body.
  const std::string managed = "Quarn was installed by your package manager. Update it there.";
  auto s = std::make_unique<UpdateService>(updates_, rec_.hooks(bundle_, Blocker::PackageManaged),
                                           Feed::get().options(), "https://updates.invalid/linux/latest.json");
  ScopedEnv env("QUARN_UPDATE_FEED", make_release(src_ / "Quarn.app", slot()));
  auto found = s->check(false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "0.2.0");
  EXPECT_EQ(rec_.posts, (std::vector<std::pair<std::string, std::string>>{{"Quarn 0.2.0 is ready", managed}}));
  EXPECT_TRUE(rec_.tray.empty()) << "no install item is offered";
  EXPECT_EQ(s->status_json(), R"({"version":"0.2.0","notes":null,"installing":false})");

  auto before = snapshot(bundle_);
  auto refused = s->install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PackageManaged");
  EXPECT_EQ(rec_.posts.back(), (std::pair<std::string, std::string>{"Quarn can't update itself from here", managed}));
  EXPECT_EQ(snapshot(bundle_), before);
  EXPECT_EQ(rec_.restarts, 0);
  EXPECT_FALSE(updates_.busy);
  EXPECT_TRUE(rec_.tray.empty());
}

// A release server whose archive answers 500 with a body that never ends
// (256 bytes a second): the install ends by its deadline, the busy flag is
// down again, and "Restart to Update" installs once the server mends.
TEST_F(Service, AnInstallFromAServerThatNeverFinishesEndsAndCanBeRetried) {
  // The 2 s deadline is what ends the trickling download. low_speed_time is raised to 600 s so the
  // low-speed limit cannot end it first.
  Feed& feed = Feed::get();
  auto o = feed.options();
  o.http.download_deadline = std::chrono::seconds(2);
  o.http.low_speed_time = std::chrono::seconds(600);
  UpdateService s(updates_, rec_.hooks(bundle_), o, "https://updates.invalid/linux/latest.json");

  // The good release, and a feed that announces it with a trickling archive.
  std::string good = make_release(src_ / "Quarn.app", slot());
  // The directory name is recovered from the feed URL. For example, ".../Name3/latest.json" gives
  // ".../Name3", then "Name3", which is the release's directory under www().
  std::string good_dir = good.substr(0, good.rfind('/'));
  fs::path www_dir = feed.www() / good_dir.substr(good_dir.rfind('/') + 1);
  auto doc = nlohmann::json::parse(read_file(www_dir / "latest.json"));
  std::string archive_url;
  // Every platform entry is pointed at the trickling URL. archive_url keeps the original, so the
  // entries can be restored later; the platforms share one archive URL here.
  for (auto& [key, entry] : doc["platforms"].items()) {
    archive_url = entry["url"];
    entry["url"] = feed.url("trickle/500/1000000000");
  }
  std::string name = slot();
  // The altered document goes in a new slot, so the good release's own document stays unchanged.
  write_file(feed.www() / name / "latest.json", doc.dump());
  {
    ScopedEnv env("QUARN_UPDATE_FEED", feed.url(name + "/latest.json"));
    ASSERT_TRUE(s.check(false));
  }
  auto before = snapshot(bundle_);
  auto failed = s.install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download request failed with status: 500");
  EXPECT_FALSE(updates_.busy) << "Restart to Update would do nothing for the rest of the session";
  EXPECT_TRUE(updates_.pending.copy());
  EXPECT_EQ(rec_.posts.back(),
            (std::pair<std::string, std::string>{"Couldn't update Quarn", "Download request failed with status: 500"}));
  EXPECT_EQ(snapshot(bundle_), before);

  // The server mends: the same choice installs.
  for (auto& [key, entry] : doc["platforms"].items()) entry["url"] = archive_url;
  // The original archive URL is written back under the same slot. A new check then makes the
  // release pending again, and the same install succeeds.
  write_file(feed.www() / name / "latest.json", doc.dump());
  {
    ScopedEnv env("QUARN_UPDATE_FEED", feed.url(name + "/latest.json"));
    ASSERT_TRUE(s.check(false));
  }
  auto ok = s.install();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(rec_.restarts, 1);
  EXPECT_EQ(snapshot(bundle_), snapshot(src_ / "Quarn.app"));
}

// QUARN_UPDATE_AUTOINSTALL=1 with the loopback feed lets the periodic checker install without a
// user choice. Success is seen only through the restart hook being called.
TEST_F(Service, ThePeriodicCheckerInstallsByItselfOnlyAgainstTheLoopbackFeed) {
  std::string feed = make_release(src_ / "Quarn.app", slot());
  ScopedEnv env("QUARN_UPDATE_FEED", feed);
  ScopedEnv autoinstall("QUARN_UPDATE_AUTOINSTALL", "1");
  // The checker thread lives as long as the process; so do its state and service.
  auto* updates = new Updates;
  auto* rec = new Recorder;
  auto* s = new UpdateService(*updates, rec->hooks(bundle_), Feed::get().options(),
                              "https://updates.invalid/linux/latest.json");
  // The test polls for up to 60 s for the restart hook, which runs on the checker's thread, so the
  // poll reads `restarts` under the recorder's mutex.
  s->start(std::chrono::milliseconds(0), std::chrono::hours(6));
  ASSERT_TRUE(quarn::testing::poll_until(
      [&] {
        std::lock_guard l(rec->m);
        return rec->restarts == 1;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(snapshot(bundle_), snapshot(src_ / "Quarn.app"));
}

}  // namespace

#include "shell/testing/fake_shell.hpp"
#include "updater/app_updates.hpp"

namespace {

// make_updates builds the service from the application's own configuration, so its HTTP client has
// no test CA. The local feed's certificate is therefore refused.
TEST(AppUpdates, TheApplicationsServiceTrustsOnlyTheSystemStore) {
  // Built from the application's own configuration, the service has no test
  // authority: the local test feed's certificate is refused, and a manual
  // check says so.
  quarn::shell::testing::FakeShell shell;
  ASSERT_TRUE(shell.start());
  Recorder rec;
  quarn::testing::TempDir apps;
  auto hooks = rec.hooks(apps / "Quarn.app");
  // The restart hook is cleared, so the application's service must fall back to its own restart.
  hooks.restart = nullptr;
  auto record = make_updates(shell.app(), hooks);
  ASSERT_TRUE(record.updates && record.service);
  // A fresh state has no view, so the status is JSON null.
  EXPECT_EQ(update_status(*record.updates), nlohmann::json(nullptr));

  ScopedEnv env("QUARN_UPDATE_FEED", Feed::get().url("status/204"));
  auto r = record.service->check(true);
  ASSERT_FALSE(r);
  // The TLS failure is returned as the error and posted once, with the check-failure title.
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  ASSERT_EQ(rec.posts.size(), 1u);
  EXPECT_EQ(rec.posts[0].first, "Couldn't check for updates");
}

}  // namespace
