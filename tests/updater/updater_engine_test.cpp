// The update engine against a real HTTPS feed on 127.0.0.1: releases made by
// scripts/release.sh install in place of the bundle; every refusal gives its
// text and leaves the installed bundle byte for byte as it was, with nothing
// left beside it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.hpp"
#include "updater/engine.hpp"
#include "updater_fixture.hpp"

using namespace quarn::updater;
using namespace updater_test;

namespace {

// Every archive refusal starts with this text. refused adds the reason in parentheses, so
// refused("too many entries") yields "...application bundle (too many entries)".
const std::string kArchiveRefused = "The update archive holds something other than one Quarn application bundle";
std::string refused(const std::string& why) { return kArchiveRefused + " (" + why + ")"; }

// Each test starts with an installed 0.1.24 bundle at apps_/Quarn.app, whose snapshot is taken in
// SetUp, and a 0.2.0 bundle in src_ to publish as a release.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle(bundle_, "0.1.24");
    before_ = snapshot(bundle_);
    make_bundle(fresh_, "0.2.0");
  }

  // A unique folder name on the feed for this test's files.
  std::string slot() {
    // The counter is static, so it keeps counting across tests in this binary. Several slots in
    // one test therefore get distinct names, such as "Name-3" and "Name-4".
    static int n = 0;
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(++n);
  }

  // A check error gets the prefix "check: ", and a feed with nothing newer is also turned into an
  // error. The refusal cases compare errors without that prefix, so their expected texts must come
  // from install_release.
  quarn::Status install_from(const std::string& feed_url, const EngineOptions& o) {
    auto found = check_feed(feed_url, o);
    if (!found) return quarn::fail("check: " + found.error());
    if (!*found) return quarn::fail("check: no release");
    return install_release(**found, bundle_, o);
  }

  // The apps folder must hold only Quarn.app, so a refused install must have removed its download
  // and its staging tree.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(snapshot(bundle_), before_) << what << ": the installed bundle changed";
    EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"}) << what << ": something was left";
  }

  // Crafts an archive of the fresh bundle (craft_archive.py KIND), signs it
  // with `comment` and publishes it.
  std::string crafted(const std::string& kind, const std::string& comment = "version:0.2.0",
                      std::optional<fs::path> key = {}) {
    std::string name = slot();
    fs::path dir = Feed::get().www() / name;
    fs::create_directories(dir);
    fs::path archive = dir / "Quarn.tar.gz";
    auto r = run({"python3", (quarn::testing::source_dir() / "tests/updater/craft_archive.py").string(),
                  fresh_.string(), kind, archive.string()});
    EXPECT_EQ(r.code, 0) << kind;
    // Signs with the given trusted comment and, unless another key is passed, with the feed's own
    // key. The default comment carries only the version.
    sign(archive, comment, key.value_or(Feed::get().key()));
    // Publishes a feed document for version 0.2.0 that points at the archive and carries its
    // signature text, and returns the feed's URL.
    return write_feed(name, "Quarn.tar.gz", "0.2.0", read_file(archive.string() + ".minisig"));
  }

  quarn::testing::TempDir apps_;
  quarn::testing::TempDir src_;
  // Members are set up in declaration order, so apps_ and src_ exist before the bundle paths are
  // built inside them.
  fs::path bundle_ = apps_ / "Quarn.app";
  fs::path fresh_ = src_ / "Quarn.app";
  Snapshot before_;
};

TEST_F(Engine, InstallsASignedNewerReleaseInPlace) {
  std::string feed = make_release(fresh_, slot());
  auto expected = snapshot(fresh_);
  auto o = Feed::get().options();
  auto found = check_feed(feed, o);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  // The release found is for the first of platform_keys.
  EXPECT_EQ((*found)->platform, platform_keys()[0]);

  auto st = install_release(**found, bundle_, o);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(snapshot(bundle_), expected) << "the bundle at the path is the release's, byte for byte";
  EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"}) << "the old tree and temporaries are gone";

  // What the server was asked: the document as JSON, the archive as bytes,
  // by the engine under its own name.
  std::string log = read_file(Feed::get().www() / "requests.log");
  // Each line of the request log carries the path, the media type and the user agent, separated by
  // tabs. The document must be fetched as JSON, and the archive as octet-stream with the engine's
  // own agent.
  EXPECT_NE(log.find("latest.json\tapplication/json\t"), std::string::npos) << log;
  EXPECT_NE(log.find(".tar.gz\tapplication/octet-stream\t" + user_agent() + "\n"), std::string::npos) << log;
  EXPECT_TRUE(user_agent().starts_with("quarn-updater/"));
}

// Re-signs the archive from release.sh in the legacy form, with a trusted comment holding a
// timestamp and the version, and expects it to install like a current signature.
TEST_F(Engine, InstallsALegacySignature) {
  std::string name = slot();
  make_release(fresh_, name);
  fs::path dir = Feed::get().www() / name;
  fs::path archive;
  // Picks the .gz archive that release.sh wrote into this slot.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".gz") archive = e.path();
  }
  sign(archive, "timestamp:1\tversion:0.2.0", Feed::get().key(), /*legacy=*/true);
  std::string feed = write_feed(name, archive.filename().string(), "0.2.0", read_file(archive.string() + ".minisig"));
  auto st = install_from(feed, Feed::get().options());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(snapshot(bundle_), snapshot(fresh_));
}

TEST_F(Engine, RefusesBadSignaturesAndArchivesLeavingTheBundleAsItWas) {
  auto o = Feed::get().options();
  // A release by release.sh, then one of its parts changed.
  auto released = [&](const std::function<void(const fs::path& archive, std::string& sig)>& change) {
    std::string name = slot();
    make_release(fresh_, name);
    fs::path archive;
    for (const auto& e : fs::directory_iterator(Feed::get().www() / name)) {
      if (e.path().extension() == ".gz") archive = e.path();
    }
    std::string sig = read_file(archive.string() + ".minisig");
    change(archive, sig);
    return write_feed(name, archive.filename().string(), "0.2.0", sig);
  };
  auto resign = [&](const std::string& comment) {
    // comment is captured by value because the returned lambda runs only later, inside released,
    // after resign has returned.
    return [&, comment](const fs::path& archive, std::string& sig) {
      sign(archive, comment, Feed::get().key());
      sig = read_file(archive.string() + ".minisig");
    };
  };

  struct Case {
    std::string what;
    std::function<std::string()> publish;
    std::string error;
    std::function<void(EngineOptions&)> tune = {};
  };
  // A valid signature is not enough: "version 0.2.0" without the colon counts as no version field
  // at all, and a signed version must match the feed's. Every archive-shape case names the exact
  // entry refused. The three cap cases lower one limit through tune on an otherwise good release.
  std::vector<Case> cases = {
      {"another key", [&] { return make_release(fresh_, slot(), Feed::get().other_key()); }, kOtherKey},
      {"no version field", [&] { return released(resign("timestamp:1\tfile:Quarn.tar.gz")); }, kUnsignedVersion},
      {"version as a field of its own only", [&] { return released(resign("version 0.2.0")); }, kUnsignedVersion},
      {"another version", [&] { return released(resign("timestamp:1\tversion:0.3.0")); },
       signed_for_other_version("0.3.0", "0.2.0")},
      {"a tampered archive",
       [&] {
         return released([](const fs::path& archive, std::string&) {
           std::string bytes = read_file(archive);
           // Flipping the low bit of the middle byte keeps the size, so only the signature check
           // can notice the change.
           bytes[bytes.size() / 2] ^= 0x01;
           write_file(archive, bytes);
         });
       },
       kSignatureFailed},
      {"a tampered trusted comment",
       [&] {
         return released([](const fs::path&, std::string& sig) {
           auto at = sig.find("timestamp:");
           // "timestamp:" is 10 characters. Replacing it with "timestamp:9" puts an extra digit
           // into the trusted comment, which the signature over that comment no longer covers.
           sig.replace(at, 10, "timestamp:9");
         });
       },
       kSignatureFailed},
      {"a truncated signature",
       [&] { return released([](const fs::path&, std::string& sig) { sig.resize(sig.size() / 2); }); },
       kSignatureFailed},
      {"'..' in a name", [&] { return crafted("dotdot"); }, refused("the name \"Quarn.app/../evil\" leaves the archive")},
      {"an absolute name", [&] { return crafted("absolute"); },
       refused("the name \"/tmp/quarn-updater-test-evil\" leaves the archive")},
      {"a link leaving the tree", [&] { return crafted("link_out"); },
       refused("the link \"Quarn.app/out\" points outside Quarn.app")},
      {"an absolute link", [&] { return crafted("link_abs"); },
       refused("the link \"Quarn.app/etc\" points outside Quarn.app")},
      {"a file written through a link of the archive", [&] { return crafted("through"); },
       refused("\"Quarn.app/up/evil\" lies under the link \"Quarn.app/up\"")},
      {"a hard link", [&] { return crafted("hardlink"); }, refused("\"Quarn.app/hard\" is a hard link")},
      {"a device node", [&] { return crafted("device"); }, refused("\"Quarn.app/dev\" is a device, FIFO or socket")},
      {"a FIFO", [&] { return crafted("fifo"); }, refused("\"Quarn.app/fifo\" is a device, FIFO or socket")},
      {"a set-user-id file", [&] { return crafted("setuid"); },
       refused("\"Quarn.app/Contents/MacOS/quarn-desktop\" has a set-id bit")},
      {"a second bundle", [&] { return crafted("second"); }, refused("\"Other.app/\" lies outside Quarn.app")},
      {"a file beside the bundle", [&] { return crafted("outside"); }, refused("\"README\" lies outside Quarn.app")},
      {"a foreign bundle", [&] { return crafted("foreign"); }, refused("the bundle is not dev.quarn.desktop")},
      {"no executable", [&] { return crafted("noexe"); }, refused("its executable is missing")},
      {"an archive over the download cap", [&] { return make_release(fresh_, slot()); }, download_too_large(100),
       [](EngineOptions& o) { o.max_download = 100; }},
      {"an archive unpacking over the cap", [&] { return make_release(fresh_, slot()); },
       refused("it unpacks to more than 100 bytes"), [](EngineOptions& o) { o.extract.max_bytes = 100; }},
      {"an archive with too many entries", [&] { return make_release(fresh_, slot()); }, refused("too many entries"),
       [](EngineOptions& o) { o.extract.max_entries = 3; }},
      {"a missing archive",
       [&] {
         std::string name = slot();
         fs::path signed_file = Feed::get().www() / name / "elsewhere.tar.gz";
         write_file(signed_file, "bytes");
         sign(signed_file, "version:0.2.0", Feed::get().key());
         return write_feed(name, "gone.tar.gz", "0.2.0", read_file(signed_file.string() + ".minisig"));
       },
       "Download request failed with status: 404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string feed = c.publish();
    // Each case tunes its own copy of the options, so a lowered cap never carries over into the
    // next case.
    auto options = o;
    if (c.tune) c.tune(options);
    auto st = install_from(feed, options);
    ASSERT_FALSE(st) << c.what << ": installed";
    EXPECT_EQ(st.error(), c.error) << c.what;
    expect_untouched(c.what);
  }
  std::error_code ec;
  // Neither the absolute-name case nor the '..' case may have written its file outside the
  // extraction tree.
  EXPECT_FALSE(fs::exists("/tmp/quarn-updater-test-evil", ec));
  EXPECT_FALSE(fs::exists(apps_.path().parent_path() / "evil", ec));
}

TEST_F(Engine, FeedAnswersAndRefusals) {
  Feed& feed = Feed::get();
  auto o = feed.options();
  std::string good = make_release(fresh_, slot());
  std::string good_path = good.substr(good.find('/', 8) + 1);  // "<slot>/latest.json"

  auto publish = [&](const std::string& text) {
    std::string name = slot();
    write_file(feed.www() / name / "latest.json", text);
    return feed.url(name + "/latest.json");
  };
  auto with_version = [&](const std::string& version) {
    std::string doc = read_file(feed.www() / good_path);
    // Seven characters is "0.2.0" with its quotes. Only the first occurrence in the good document
    // is replaced.
    auto at = doc.find("\"0.2.0\"");
    doc.replace(at, 7, "\"" + version + "\"");
    return publish(doc);
  };

  struct Case {
    std::string what;
    std::string url;
    std::optional<std::string> error;  // nullopt: no error
    bool found = false;
  };
  // A 204 answer means no release and no error, while 500 and 404 are invalid feeds. A redirect is
  // followed only to https. Exactly 1048576 bytes is accepted, and one byte more is refused
  // whether or not the length was announced. The same version, a lower one and a pre-release of
  // the same version are not newer. A leading v is accepted.
  std::vector<Case> cases = {
      {"a release", good, std::nullopt, true},
      {"204", feed.url("status/204"), std::nullopt},
      {"500", feed.url("status/500"), std::string(kInvalidFeed)},
      {"404", feed.url("status/404"), std::string(kInvalidFeed)},
      {"a redirect to https", feed.url("redirect?to=" + good), std::nullopt, true},
      {"a redirect to http", feed.url("redirect?to=http://127.0.0.1:9/latest.json"), std::string(kInsecureRedirect)},
      {"exactly 1 MiB", feed.url("pad/1048576/" + good_path), std::nullopt, true},
      {"1 MiB and a byte", feed.url("pad/1048577/" + good_path), std::string(kInvalidFeed)},
      {"1 MiB and a byte, chunked", feed.url("chunked-pad/1048577/" + good_path), std::string(kInvalidFeed)},
      {"invalid JSON", publish("{\"version\": \"0.2.0\", "), std::string(kInvalidFeed)},
      {"no platform entry", publish(R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})"),
       "None of the fallback platforms `[\"" + platform_keys()[0] + "\", \"" + platform_keys()[1] +
           "\"]` were found in the response `platforms` object"},
      {"the same version", with_version("0.1.24"), std::nullopt},
      {"a lower version", with_version("0.1.9"), std::nullopt},
      {"a pre-release of the same version", with_version("0.1.24-rc.1"), std::nullopt},
      {"a newer version with a v", with_version("v0.1.25"), std::nullopt, true},
      {"an http endpoint", "http://127.0.0.1:9/latest.json", std::string(kInsecureEndpoint)},
  };
  for (const auto& c : cases) {
    auto got = check_feed(c.url, o);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      // A successful check holds an optional release. found says whether one was expected.
      EXPECT_EQ(got->has_value(), c.found) << c.what;
    }
  }

  // Without the test authority only the system's store is trusted, which
  // does not know the test server.
  auto system_only = o;
  system_only.http.ca_file.reset();
  auto got = check_feed(good, system_only);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
}

// Every entry of `root` that is not root's or that group or others may write.
std::vector<std::string> not_roots_alone(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // lstat judges a link itself rather than its target. A link's own mode bits are ignored, but
    // its owner and group must still be root. Entries that cannot be examined are skipped.
    if (st.st_uid != 0 || st.st_gid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & 022))) {
      out.push_back(it->path().lexically_relative(root).string());
    }
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  // st is zeroed, so a path that cannot be examined reads as mode 0.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(Engine, LinksAreFollowedBeneathTheBundleAndNothingIsWritableByOthers) {
  auto o = Feed::get().options();
  // Each link's text stays inside; together they lead to /etc.
  auto st = install_from(crafted("chain"), o);
  ASSERT_FALSE(st) << "a chain of links leading out was installed";
  EXPECT_TRUE(st.error().starts_with(kArchiveRefused + " (the link \"Quarn.app/Contents/")) << st.error();
  EXPECT_TRUE(st.error().ends_with("\" points outside Quarn.app)")) << st.error();
  expect_untouched("a chain of links");

  // The loose archive installs with executables and folders at 0755, other files at 0644, and
  // every entry owned by root with no group or other write.
  st = install_from(crafted("loose"), o);
  ASSERT_TRUE(st) << st.error();
  fs::path res = bundle_ / "Contents" / "Resources";
  EXPECT_EQ(mode_of(res / "open.sh"), 0755u);
  EXPECT_EQ(mode_of(res / "shared.txt"), 0644u);
  EXPECT_EQ(mode_of(res / "drop"), 0755u);
  EXPECT_EQ(not_roots_alone(bundle_), std::vector<std::string>{});
}

// A server that answers but never finishes holds no request past its
// deadline: an unsuccessful answer ends with its status, a successful one with
// the time-out text, and the body of an unsuccessful answer is read no
// further than its cap.
TEST_F(Engine, SlowAndEndlessAnswersEndByTheirDeadline) {
  Feed& feed = Feed::get();
  auto o = feed.options();
  // Two-second deadlines keep the test short. The download rate of 2^30 bytes per second keeps the
  // size-based allowance close to nothing.
  o.http.feed_deadline = std::chrono::seconds(2);
  o.http.download_deadline = std::chrono::seconds(2);
  o.http.download_rate = 1 << 30;  // the announced size adds next to nothing
  // Longer than any of these answers lasts here: only the deadline ends them.
  o.http.low_speed_time = std::chrono::seconds(600);

  // The feed: 256 bytes a second of an error page, or of a document.
  auto got = check_feed(feed.url("trickle/500/1000000000"), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string(kInvalidFeed));
  got = check_feed(feed.url("trickle/200/1000000"), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), too_slow(std::chrono::seconds(2)));

  // The download: a release whose archive trickles.
  std::string name = slot();
  // The archive URLs begin with "..", so they resolve from the slot to the server's trickle
  // endpoints. The download fails before the signature over "bytes" is ever compared.
  fs::path signed_file = feed.www() / name / "Quarn.tar.gz";
  write_file(signed_file, "bytes");
  sign(signed_file, "version:0.2.0", feed.key());
  std::string signature = read_file(signed_file.string() + ".minisig");
  struct Case {
    std::string what, archive, error;
  } cases[] = {
      {"an error answer that never ends", "../trickle/500/1000000000", "Download request failed with status: 500"},
      {"an archive that never ends", "../trickle/200/50000000",
       too_slow(download_deadline_for(o.http, 50000000, o.max_download))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = install_from(write_feed(slot(), c.archive, "0.2.0", signature), o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    expect_untouched(c.what);
  }

  // An error answer as large as it gets, sent as fast as it goes: the client
  // hangs up once the cap is read, long before the end.
  fs::remove(feed.www() / "flood.log");
  auto st = install_from(write_feed(slot(), "../flood/503/268435456", "0.2.0", signature), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Download request failed with status: 503");
  ASSERT_TRUE(quarn::testing::poll_until([&] { return fs::exists(feed.www() / "flood.log"); },
                                         std::chrono::seconds(30)));
  int status = 0;
  std::uint64_t sent = 0, length = 0;
  // The log gives the status, the bytes sent and the full length. Sent below length shows the
  // client stopped reading at its cap.
  ASSERT_EQ(std::sscanf(read_file(feed.www() / "flood.log").c_str(), "flood %d %lu %lu", &status, &sent, &length), 3);
  EXPECT_EQ(status, 503);
  EXPECT_LT(sent, length) << "the whole error body was read";
  expect_untouched("a flood");
}

// The administrator step, with a stand-in for pkexec that runs its command
// as root (these tests run as root). "The user" is uid 65534: the folder
// the bundle lies in is theirs (the bundle is root's, so only root can
// exchange it), and so is the folder their process downloaded into, which
// they may change while the prompt is open.
TEST_F(Engine, TheAdministratorStepInstallsOnlyWhatRootChecked) {
  constexpr uid_t kUser = 65534;
  quarn::testing::TempDir bin;
  fs::permissions(bin.path(), fs::perms(0755));
  fs::path log = bin / "pkexec.log", mode = bin / "mode";
  fs::path older = bin / "older.tar.gz";
  // The script logs each argument on its own line and treats $3 as the archive. The mode file
  // chooses what happens: dismiss exits 126, tamper appends a byte, and older swaps in the older
  // release and its signature. It then gives the archive's folder to the user and runs the
  // command.
  write_file(bin / "pkexec",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n"
             "archive=\"$3\"\n"
             "case \"$(cat '" + mode.string() + "' 2>/dev/null)\" in\n"
             "  dismiss) exit 126 ;;\n"
             "  tamper) printf x >> \"$archive\" ;;\n"
             "  older) cp '" + older.string() + "' \"$archive\"; cp '" + older.string() + ".minisig' \"$archive.minisig\" ;;\n"
             "esac\n"
             "chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " \"$(dirname \"$archive\")\"\n"
             "exec \"$@\"\n");
  fs::permissions(bin / "pkexec", fs::perms(0755));
  // The apps folder belongs to the user, while the installed bundle stays root's.
  ASSERT_EQ(::chown(apps_.path().c_str(), kUser, kUser), 0);
  quarn::testing::ScopedEnv key("QUARN_TEST_PUBKEY", Feed::get().pubkey());
  quarn::testing::ScopedEnv own("QUARN_TEST_OWN_BUNDLE", std::nullopt);

  auto o = Feed::get().options();
  // No bundle is exchangeable in place, so every install goes through the administrator step.
  o.exchangeable = [](const fs::path&) { return false; };
  o.pkexec = bin / "pkexec";
  o.admin_program = UPDATER_HELPER;
  std::string feed = crafted("loose");

  // A release older than the installed one, validly signed.
  quarn::testing::TempDir old_src;
  make_bundle(old_src / "Quarn.app", "0.1.0");
  ASSERT_EQ(run({"python3", (quarn::testing::source_dir() / "tests/updater/craft_archive.py").string(),
                 (old_src / "Quarn.app").string(), "loose", older.string()}).code, 0);
  sign(older, "version:0.1.0", Feed::get().key());

  struct Case {
    std::string what, mode, error;
  };
  std::vector<Case> cases = {
      {"a dismissed prompt", "dismiss", kAuthFailed},
      {"the archive changed while the prompt is open", "tamper", kSignatureFailed},
      {"an older signed release put in its place", "older",
       "The update was signed for version 0.1.0, which is not newer than the installed version 0.1.24"},
  };
  for (const auto& c : cases) {
    write_file(mode, c.mode);
    auto st = install_from(feed, o);
    ASSERT_FALSE(st) << c.what << ": installed";
    EXPECT_EQ(st.error(), c.error) << c.what;
    expect_untouched(c.what);
  }
  // Removes the mode file so later runs pass straight through, and clears the log so it records
  // only later requests.
  fs::remove(mode);
  fs::remove(log);

  {
    auto no_pkexec = o;
    no_pkexec.pkexec = bin / "no-such-pkexec";
    auto st = install_from(feed, no_pkexec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kNoPkexec);
    expect_untouched("no pkexec");
  }
  {
    // pkexec is never asked to run, as root, a program the user could rewrite.
    fs::path theirs = bin / "helper-of-the-user";
    // A copy of the helper owned by the user must be refused before the script is ever called,
    // which the missing log confirms.
    fs::copy_file(UPDATER_HELPER, theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
    auto users = o;
    users.admin_program = theirs;
    auto st = install_from(feed, users);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "The administrator step runs only a Quarn program that belongs to root, and " +
                              theirs.string() + " does not");
    EXPECT_FALSE(fs::exists(log)) << "pkexec was asked";
    expect_untouched("a program of the user's");
  }
  {
    // The install mode replaces only the bundle it lies in.
    quarn::testing::ScopedEnv elsewhere("QUARN_TEST_OWN_BUNDLE", "/opt/Quarn.app");
    auto st = install_from(feed, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "The administrator step replaces only the bundle it runs from");
    expect_untouched("another bundle");
    // Clears the log so the final check sees only the successful run.
    fs::remove(log);
  }

  auto st = install_from(feed, o);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"}) << "root's staging folders were left";
  EXPECT_NE(read_file(bundle_ / "Contents" / "Info.plist").find("<string>0.2.0</string>"), std::string::npos);
  EXPECT_EQ(not_roots_alone(bundle_), std::vector<std::string>{});
  struct stat top {};
  ASSERT_EQ(::lstat(bundle_.c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, 0u);
  EXPECT_EQ(top.st_mode & 022, 0u);
  EXPECT_EQ(mode_of(bundle_ / "Contents" / "Resources" / "open.sh"), 0755u);

  // pkexec ran the fixed program with the switch and the two paths, no shell.
  std::string args = read_file(log);
  std::vector<std::string> lines;
  // Splits the log into lines. Four lines are exactly one run's helper, switch, archive and
  // bundle.
  for (size_t at = 0; at < args.size();) {
    size_t nl = args.find('\n', at);
    lines.push_back(args.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << args;
  EXPECT_EQ(lines[0], UPDATER_HELPER);
  EXPECT_EQ(lines[1], kInstallFlag);
  EXPECT_TRUE(fs::path(lines[2]).is_absolute()) << lines[2];
  EXPECT_FALSE(fs::exists(lines[2])) << "the download was left behind";
  EXPECT_EQ(lines[3], bundle_.string());

  // What a killed install of root's left beside the bundle goes with root's
  // next run, whatever becomes of that run.
  fs::path killed = apps_ / ".Quarn.app.update-999999999-0";
  make_bundle(killed / "Quarn.app", "0.2.0");
  fs::permissions(killed, fs::perms(0700));
  auto r = run({UPDATER_HELPER, kInstallFlag, (bin / "no-such.tar.gz").string(), bundle_.string()});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(names_in(apps_.path()), std::vector<std::string>{"Quarn.app"});
}

TEST_F(Engine, CleansLeftoversOfDeadInstallsOnly) {
  // A dead process's download and tree, and this process's own.
  fs::path dead_dl = apps_ / ".Quarn.app.download-999999999-0";
  fs::path dead_tree = apps_ / ".Quarn.app.update-999999999-1";
  fs::path own_tree = apps_ / (".Quarn.app.update-" + std::to_string(getpid()) + "-7");
  fs::path other = apps_ / ".Other.app.update-999999999-1";
  write_file(dead_dl, "partial");
  make_bundle(dead_tree / "Quarn.app", "0.1.0");
  fs::create_directories(own_tree);
  fs::create_directories(other);
  clean_leftovers(bundle_);
  EXPECT_FALSE(fs::exists(dead_dl));
  EXPECT_FALSE(fs::exists(dead_tree));
  EXPECT_TRUE(fs::exists(own_tree));
  EXPECT_TRUE(fs::exists(other)) << "another bundle's temporaries are not ours";
  EXPECT_EQ(snapshot(bundle_), before_);
}

}  // namespace
