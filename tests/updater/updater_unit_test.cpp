// Tables for the updater's pure parts: semantic versions, the release
// document, trusted-comment fields, the request URL, the blocker rule, the
// view's JSON, who needs the administrator step and the configured key's form.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include "app/version.hpp"
#include "shell/context.hpp"
#include "shell/embedded.hpp"
#include "support/support.hpp"
#include "updater/engine.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/semver.hpp"
#include "updater/updates.hpp"

using namespace quarn::updater;
namespace fs = std::filesystem;

namespace {

// Cases cover one leading v accepted but not two, leading zeros in numbers and numeric prerelease
// parts, empty identifiers, surrounding spaces, and a component too large to hold.
TEST(Semver, ParsesOnlyValidVersions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3", true},         {"v1.2.3", true},     {"0.0.0", true},        {"1.2.3-rc.1", true},
      {"1.2.3+build.5", true}, {"1.2.3-a-b.0+x", true}, {"1.2", false},       {"1.2.3.4", false},
      {"01.2.3", false},       {"1.02.3", false},    {"1.2.3-01", false},    {"1.2.3-", false},
      {"1.2.3-a..b", false},   {"1.2.3+", false},    {"vv1.2.3", false},     {"", false},
      {" 1.2.3", false},       {"1.2.3 ", false},    {"1.2.x", false},       {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  // The second argument turns off the leading-v allowance.
  EXPECT_FALSE(parse_semver("v1.2.3", false));
  // text() drops the v but keeps the prerelease and build parts.
  EXPECT_EQ(parse_semver("v1.2.3-rc.1+b")->text(), "1.2.3-rc.1+b");
}

// Each neighbouring pair is compared in both directions. Numeric identifiers compare as numbers
// (beta.2 < beta.11, 1.1.0 < 1.10.0), and a prerelease sorts below its release.
TEST(Semver, OrdersAsSemverDoes) {
  // Ascending, from semver.org's own example and the number rules.
  const char* ascending[] = {"0.9.9",       "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",       "1.0.1",            "1.1.0",         "1.10.0",
                             "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *parse_semver(ascending[i]);
    auto b = *parse_semver(ascending[i + 1]);
    EXPECT_TRUE(compare(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0) << "build metadata is ignored";
  EXPECT_TRUE(compare(*parse_semver("v1.0.0"), *parse_semver("1.0.0")) == 0);
}

// Build metadata and a leading v are ignored, and here even "vv" is, although parse_semver refuses
// it. Text that is not a semantic version is compared as plain text. Each pair is checked in both
// orders.
TEST(Semver, SameVersionAsTheUpdateComparesIt) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"0.2.0", "0.2.0", true},
      {"0.2.0+b1", "0.2.0", true},  // a release with build metadata, signed as 0.2.0
      {"0.2.0", "0.2.0+b2", true},
      {"0.2.0+b1", "0.2.0+b2", true},
      {"v0.2.0", "0.2.0+b1", true},
      {"vv0.2.0", "0.2.0", true},
      {"0.2.0-rc.1", "0.2.0", false},
      {"0.2.0-rc.1+b1", "0.2.0-rc.1", true},
      {"0.2.1", "0.2.0", false},
      {"0.2", "0.2", true},    // not semantic versions: the same text
      {"0.2", "0.2.0", false},
      {"", "0.2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_version(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_version(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The deadline is the base plus the announced size divided by the rate. For example, 327680 bytes
// at 32768 B/s adds 10 s, giving 130000 ms, and 16384 bytes adds 0.5 s, giving 120500 ms.
TEST(Http, TheDownloadDeadlineGrowsWithTheAnnouncedSize) {
  HttpOptions o;
  o.download_deadline = std::chrono::seconds(120);
  o.download_rate = 32 * 1024;
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(download_deadline_for(o, 0, 1 << 30), ms(120000));
  EXPECT_EQ(download_deadline_for(o, 32 * 1024 * 10, 1 << 30), ms(130000));
  EXPECT_EQ(download_deadline_for(o, 16 * 1024, 1 << 30), ms(120500));
  // Nothing announced: as long as the largest download allowed may take.
  EXPECT_EQ(download_deadline_for(o, std::nullopt, 32 * 1024 * 100), ms(220000));
  // No overflow for the largest sizes.
  EXPECT_GT(download_deadline_for(o, std::numeric_limits<std::uint64_t>::max(), 1), ms(120000));
  // The message gives the limit in whole seconds.
  EXPECT_EQ(too_slow(ms(2000)), "The update server did not send its answer within 2 seconds");
}

// Equal and older versions are not newer. A prerelease of a later version (0.1.25-rc.1) is newer
// than 0.1.24, but 0.1.24-rc.1 is not.
TEST(Release, OnlyAStrictlyGreaterVersionIsNewer) {
  struct Case {
    const char* release;
    bool newer;
  } cases[] = {{"0.1.25", true}, {"0.2.0", true},         {"0.1.24", false},
               {"0.1.23", false}, {"0.1.24-rc.1", false}, {"0.1.25-rc.1", true}};
  for (const auto& c : cases) {
    Release r;
    r.version = c.release;
    EXPECT_EQ(newer(r, "0.1.24"), c.newer) << c.release;
  }
}

// The keys are tried in the order given, not in document order, so the -app entry wins even though
// it comes second in the JSON.
TEST(Release, ReadsTheDocumentAndPicksThePlatform) {
  std::vector<std::string> keys{"linux-x86_64-app", "linux-x86_64"};
  auto entry = [](const char* url) {
    return std::string(R"({"url":")") + url + R"(","signature":"c2ln"})";
  };
  std::string both = R"({"version":"v0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
                     R"("linux-x86_64":)" + entry("https://x/plain") + R"(,"linux-x86_64-app":)" +
                     entry("https://x/app") + "}}";
  auto r = parse_release(both, keys);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.2.0") << "the leading v is dropped";
  EXPECT_EQ(r->url, "https://x/app") << "the -app key comes first";
  EXPECT_EQ(r->platform, "linux-x86_64-app");
  EXPECT_EQ(r->notes, "n");
  EXPECT_EQ(r->signature, "c2ln");

  // Only the plain key exists, so it is used. notes is absent from the document and parses as no
  // notes.
  auto fallback = parse_release(R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + entry("https://x/plain") + "}}",
                                keys);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->url, "https://x/plain");
  EXPECT_FALSE(fallback->notes);

  // Every malformed document gets the same kInvalidFeed: the wrong top-level type, a missing or
  // non-semantic version, a missing platforms object, a pub_date that is not RFC 3339, non-string
  // notes, or an entry without a signature. Only a missing platform key gets its own message,
  // which lists the keys tried.
  struct Bad {
    std::string doc;
    std::string error;
  } bad[] = {
      {"not json", std::string(kInvalidFeed)},
      {"[]", std::string(kInvalidFeed)},
      {R"({"platforms":{}})", std::string(kInvalidFeed)},
      {R"({"version":"0.2","platforms":{}})", std::string(kInvalidFeed)},
      {R"({"version":2,"platforms":{}})", std::string(kInvalidFeed)},
      {R"({"version":"0.2.0"})", std::string(kInvalidFeed)},
      {R"({"version":"0.2.0","pub_date":"yesterday","platforms":{}})", std::string(kInvalidFeed)},
      {R"({"version":"0.2.0","notes":5,"platforms":{}})", std::string(kInvalidFeed)},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x"}}})", std::string(kInvalidFeed)},
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})",
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
  };
  for (const auto& b : bad) {
    auto got = parse_release(b.doc, keys);
    ASSERT_FALSE(got) << b.doc;
    EXPECT_EQ(got.error(), b.error) << b.doc;
  }
  // With a single key, the message names that one platform instead of the fallback list.
  auto single = parse_release(R"({"version":"0.2.0","platforms":{}})", {"linux-x86_64-app"});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), "the platform `linux-x86_64-app` was not found in the response `platforms` object");
}

// Only x86_64 and aarch64 builds check the names; on other architectures, only the count of two is
// checked.
TEST(Release, PlatformKeysNameThisSystem) {
  auto keys = platform_keys();
  ASSERT_EQ(keys.size(), 2u);
#if defined(__x86_64__)
  EXPECT_EQ(keys[0], "linux-x86_64-app");
  EXPECT_EQ(keys[1], "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(keys[0], "linux-aarch64-app");
  EXPECT_EQ(keys[1], "linux-aarch64");
#endif
}

// Accepted: lower-case t and z, a space separator, fractional seconds and numeric offsets. A date
// without a time, an out-of-range month or hour, a missing offset, a one-digit offset hour and the
// HTTP date form are all refused.
TEST(Release, Rfc3339Dates) {
  for (const char* ok : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2026-12-01T10:00:00.123+02:00",
                         "2026-12-01 10:00:00-05:30"}) {
    EXPECT_TRUE(rfc3339(ok)) << ok;
  }
  for (const char* bad : {"2026-12-01", "2026-13-01T10:00:00Z", "2026-12-01T25:00:00Z", "2026-12-01T10:00:00",
                          "2026-12-01T10:00:00+2:00", "Tue, 01 Dec 2026 10:00:00 GMT"}) {
    EXPECT_FALSE(rfc3339(bad)) << bad;
  }
}

// Fields are matched by exact name ("versions" is not "version"), and the value is returned as
// written, with any leading v kept.
TEST(Minisign, TrustedCommentFields) {
  using quarn::minisign::trusted_field;
  EXPECT_EQ(trusted_field("timestamp:1\tfile:a.tar.gz\tversion:0.2.0", "version"), "0.2.0");
  EXPECT_EQ(trusted_field("version:v1.0.0", "version"), "v1.0.0");
  EXPECT_FALSE(trusted_field("timestamp:1 version:0.2.0", "version")) << "fields are tab-separated";
  EXPECT_FALSE(trusted_field("versions:0.2.0", "version"));
  EXPECT_FALSE(trusted_field("", "version"));
}

// parse_public_key_file_base64 expects the whole key file base64-encoded, while parse_public_key
// takes the bare key line. Each refuses the other's form, and the empty string is refused.
TEST(Minisign, TheConfiguredKeyIsTheBase64OfAPublicKeyFile) {
  // The configuration's own value parses; its key line alone does not.
  const std::string conf =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTJGQjQ2Q0VEODFBRjQ4NwpSV1NIOUJyWXprYjc0bjBzUjBJcSs5Wnoyb3ErNG5qRjkxcEYramdwTk5UbE9aQTMxRWJuclpqOQo=";
  // The length is pinned so that a truncated or altered configuration value fails here before the
  // parse.
  EXPECT_EQ(conf.size(), 152u);
  auto key = quarn::minisign::parse_public_key_file_base64(conf);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id[0], 0x87) << "the identifier, stored little-endian, ends the comment: ...F487";
  EXPECT_TRUE(quarn::minisign::parse_public_key("RWSH9BrYzkb74n0sR0Iq+9Zz2oq+4njF91pF+jgpNNTlOZA31EbnrZj9"));
  EXPECT_FALSE(quarn::minisign::parse_public_key_file_base64("RWSH9BrYzkb74n0sR0Iq+9Zz2oq+4njF91pF+jgpNNTlOZA31EbnrZj9"));
  EXPECT_FALSE(quarn::minisign::parse_public_key_file_base64(""));
}

// The embedded configuration's key must equal the QUARN_TRUSTED_PUBKEY define and decode to the
// same id and key bytes as the agent's QUARN_TRUSTED_KEY_LINE. A mismatch would mean updates
// signed for one are refused by the other.
TEST(BuildKey, TheEmbeddedConfigurationCarriesTheKeyTheAgentTrusts) {
  auto ctx = quarn::shell::Context::build(quarn::shell::embedded_files());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.updater.pubkey, QUARN_TRUSTED_PUBKEY);
  auto from_config = quarn::minisign::parse_public_key_file_base64(ctx->config.updater.pubkey);
  auto agent_key = quarn::minisign::parse_public_key(QUARN_TRUSTED_KEY_LINE);  // quarn-agent's define
  ASSERT_TRUE(from_config && agent_key);
  EXPECT_EQ(from_config->id, agent_key->id);
  EXPECT_EQ(from_config->key, agent_key->key);

  // engine_options copies the key and the version from the configuration and requires the version
  // to be signed. The configured feed must use https.
  auto o = engine_options(ctx->config);
  EXPECT_EQ(o.pubkey, QUARN_TRUSTED_PUBKEY);
  EXPECT_EQ(o.current_version, "0.1.24");
  // The version the program states and the one its configuration holds are
  // one (the configure step refuses a build where they differ).
  EXPECT_EQ(ctx->config.version, quarn::version());
  EXPECT_TRUE(o.require_signed_version);
  EXPECT_TRUE(configured_feed(ctx->config).starts_with("https://"));
}

// The count follows any existing query with `&`, or starts one with `?`. Without a count, the feed
// URL comes back unchanged.
TEST(CheckUrl, AppendsTheCountAfterAnyQuery) {
  Count count{"0f8fad5b-d9cb-469f-a165-70867728950e", "0.1.24", "12"};
  struct Case {
    std::string feed;
    bool with_count;
    std::string want;
  } cases[] = {
      {"https://u.example/linux/latest.json", false, "https://u.example/linux/latest.json"},
      {"https://u.example/linux/latest.json", true,
       "https://u.example/linux/latest.json?i=0f8fad5b-d9cb-469f-a165-70867728950e&v=0.1.24&os=12"},
      {"https://u.example/latest.json?x=1", true,
       "https://u.example/latest.json?x=1&i=0f8fad5b-d9cb-469f-a165-70867728950e&v=0.1.24&os=12"},
  };
  for (const auto& c : cases) {
    auto got = check_url(c.feed, c.with_count ? std::optional(count) : std::nullopt);
    ASSERT_TRUE(got) << c.feed << ": " << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // Values are form-encoded: the space becomes `+` and `&` becomes `%26`, so "12 LTS&x" cannot add
  // a parameter of its own.
  Count spaced{"0f8fad5b-d9cb-469f-a165-70867728950e", "0.1.24", "12 LTS&x"};
  EXPECT_EQ(*check_url("https://u.example/f", spaced),
            "https://u.example/f?i=0f8fad5b-d9cb-469f-a165-70867728950e&v=0.1.24&os=12+LTS%26x");

  // Relative or empty URLs fail with the URL parser's message. check_endpoint refuses plain http
  // even for 127.0.0.1.
  for (const char* bad : {"", "not a url", "latest.json"}) {
    auto got = check_url(bad, std::nullopt);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "relative URL without a base") << bad;
  }
  EXPECT_EQ(check_endpoint("http://127.0.0.1/latest.json").error(), kInsecureEndpoint);
  EXPECT_TRUE(check_endpoint("https://127.0.0.1/latest.json"));
}

TEST(Autoinstall, OnlyWithExactlyOneAndTheLoopbackFeed) {
  using quarn::testing::ScopedEnv;
  struct Case {
    std::optional<std::string> flag;
    std::string feed;
    bool want;
  } cases[] = {
      {"1", "https://127.0.0.1:4430/latest.json", true},
      {"1", "http://127.0.0.1:4430/latest.json", true},
      {"true", "https://127.0.0.1:4430/latest.json", false},
      {std::nullopt, "https://127.0.0.1:4430/latest.json", false},
      {"1", "https://localhost:4430/latest.json", false},
      {"1", "https://updates.quarn.dev/linux/latest.json", false},
      {"1", "ftp://127.0.0.1/latest.json", false},
  };
  for (const auto& c : cases) {
    ScopedEnv flag("QUARN_UPDATE_AUTOINSTALL", c.flag);
    ScopedEnv feed("QUARN_UPDATE_FEED", c.feed);
    EXPECT_EQ(autoinstall("https://updates.quarn.dev/linux/latest.json"), c.want)
        << c.flag.value_or("(unset)") << " " << c.feed;
  }
}

// The package's mark is a plain file at its one place in the bundle; a
// folder or a link in its place, or the mark anywhere else, is no mark.
TEST(Blocker, ThePackageManagersMark) {
  // The bundle exists but carries no mark yet. An empty path also gives false.
  quarn::testing::TempDir dir;
  auto bundle = dir / "Quarn.app";
  std::filesystem::create_directories(bundle / "Contents/Resources");
  EXPECT_FALSE(package_managed(bundle));
  EXPECT_FALSE(package_managed({}));
  // A file at Contents/package-managed is not at kPackageManagedMark's place, so it does not
  // count.
  quarn::testing::write_file(bundle / "Contents/package-managed", "");
  EXPECT_FALSE(package_managed(bundle));
  // A directory at the mark's place is not a mark; only a regular file there is.
  std::filesystem::create_directory(bundle / kPackageManagedMark);
  EXPECT_FALSE(package_managed(bundle));
  std::filesystem::remove(bundle / kPackageManagedMark);
  quarn::testing::write_file(bundle / kPackageManagedMark, "dpkg\n");
  EXPECT_TRUE(package_managed(bundle));
}

TEST(Blocker, QuotesAndRedirectedPaths) {
  using P = std::filesystem::path;
  struct Case {
    std::optional<P> exe, canonical;
    std::optional<Blocker> want;
  } cases[] = {
      {P("/opt/Quarn.app/Contents/MacOS/quarn-desktop"), P("/opt/Quarn.app/Contents/MacOS/quarn-desktop"), std::nullopt},
      {P("/opt/it's/Quarn.app/Contents/MacOS/quarn-desktop"), P("/opt/it's/Quarn.app/Contents/MacOS/quarn-desktop"),
       Blocker::Quote},
      {P("/opt/a\"b/Quarn.app/Contents/MacOS/quarn-desktop"), std::nullopt, Blocker::Quote},
      {P("/opt/a\\b/Quarn.app/Contents/MacOS/quarn-desktop"), std::nullopt, Blocker::Quote},
      // A quote below the bundle does not matter: only the bundle's path is quoted.
      {P("/opt/Quarn.app/Contents/MacOS/it's"), P("/opt/Quarn.app/Contents/MacOS/it's"), std::nullopt},
      {P("/home/u/link/Contents/MacOS/quarn-desktop"), P("/opt/Quarn.app/Contents/MacOS/quarn-desktop"),
       Blocker::NotCanonical},
      {P("/opt/Quarn.app/Contents/MacOS/quarn-desktop"), std::nullopt, Blocker::NotCanonical},
      {std::nullopt, std::nullopt, Blocker::NotCanonical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocker_for(c.exe, c.canonical), c.want) << c.exe.value_or("(none)");
  }
  EXPECT_EQ(blocker_name(Blocker::Quote), "Quote");
  EXPECT_EQ(blocker_name(Blocker::NotCanonical), "NotCanonical");
  EXPECT_EQ(blocker_name(Blocker::PackageManaged), "PackageManaged");
  EXPECT_EQ(blocker_text(Blocker::PackageManaged), "Quarn was installed by your package manager. Update it there.");
  // bundle_of drops the last three components (Contents/MacOS/name). A path too short for that
  // comes back unchanged.
  EXPECT_EQ(bundle_of("/opt/Quarn.app/Contents/MacOS/quarn-desktop"), P("/opt/Quarn.app"));
  EXPECT_EQ(bundle_of("/a/b"), P("/a/b"));
}

// Keys always come in version, notes, installing order. Missing notes become null, and quotes
// inside notes are escaped.
TEST(View, JsonWithKeysInOrder) {
  EXPECT_EQ(view_json(std::nullopt), "null");
  EXPECT_EQ(view_json(UpdateView{"0.2.0", std::nullopt, false}),
            R"({"version":"0.2.0","notes":null,"installing":false})");
  EXPECT_EQ(view_json(UpdateView{"0.2.0", "Fixes \"x\"", true}),
            R"({"version":"0.2.0","notes":"Fixes \"x\"","installing":true})");
  // Notes made only of whitespace are not shown; any other notes are kept exactly, surrounding
  // spaces included.
  EXPECT_EQ(shown_notes(std::string(" \n\t ")), std::nullopt);
  EXPECT_EQ(shown_notes(std::string(" a ")), " a ");
}

// Who may exchange a bundle, asked as another user (uid 65534) in a child:
// the folder beside it and the bundle itself must both be writable, and a
// sticky folder lets only the owner of the bundle or of the folder move it.
TEST(AdminStep, ChosenWhenThisUserCannotExchangeTheBundle) {
  // 65534 is used as an ordinary unprivileged uid. The chown calls below need the test to run as
  // root.
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* what;
    uid_t folder_owner;
    unsigned folder_mode;
    uid_t bundle_owner;
    unsigned bundle_mode;
    bool exchangeable;
  } cases[] = {
      {"the user's bundle in the user's folder", kUser, 0755, kUser, 0755, true},
      {"root's bundle in the user's folder", kUser, 0755, 0, 0755, false},
      {"the user's bundle in root's folder", 0, 0755, kUser, 0755, false},
      {"root's bundle in root's folder", 0, 0755, 0, 0755, false},
      {"the user's bundle in a sticky shared folder", 0, 01777, kUser, 0755, true},
      {"root's open bundle in a sticky shared folder", 0, 01777, 0, 0777, false},
      {"root's open bundle in the user's sticky folder", kUser, 01777, 0, 0777, true},
  };
  // The parent directory is opened to 0755, so the child, running as uid 65534, can reach each
  // folder.
  quarn::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  std::vector<fs::path> bundles;
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = dir / ("f" + std::to_string(n++));
    fs::path bundle = folder / "Quarn.app";
    fs::create_directories(bundle);
    // Each case gets its own folder, with the owner and mode applied to both the folder and the
    // bundle inside it.
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chown(bundle.c_str(), c.bundle_owner, c.bundle_owner), 0);
    ASSERT_EQ(::chmod(bundle.c_str(), c.bundle_mode), 0);
    bundles.push_back(bundle);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group is dropped before the user, because once the uid is no longer root, setresgid
    // would fail. If either call fails, the child exits with 2, which the parent reports below.
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
    std::string answers;
    // One character per bundle, in case order, is sent through the pipe.
    for (const auto& b : bundles) answers += bundle_exchangeable(b) ? '1' : '0';
    (void)!::write(pipe_fds[1], answers.data(), answers.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answers;
  char buf[64];
  // The parent closed its write end, so read returns 0 once the child has written and exited.
  for (ssize_t r; (r = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answers.append(buf, static_cast<size_t>(r));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A non-zero exit means the answers came from a child that never became uid 65534, so they are
  // not checked.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become uid 65534";
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i] == '1', cases[i].exchangeable) << cases[i].what;
  }
  // Root (these tests' own user) may exchange any of them.
  EXPECT_TRUE(bundle_exchangeable(bundles[1]));
}

}  // namespace
