// Install counting: the identifier file, the opt-out, when a count rides on
// a request at all, and two processes counting in one home at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "updater/count.hpp"
#include "updater_fixture.hpp"

using namespace quarn::updater;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Lists the entry names in a home folder, so the tests can check that a step left no stray or
// temporary file.
std::vector<std::string> names(const fs::path& dir) { return updater_test::names_in(dir); }

// Checks valid_install_id against a table, then checks that uuid_v4 produces identifiers that pass
// it. The table accepts only lower-case text of exactly 36 characters with the hyphens in their
// usual places, the version digit 4, and a variant digit of 8, a or b. Upper case, version 3,
// variant c, a length one short or one long, a moved hyphen, a non-hex digit and the empty string
// are all refused.
TEST(InstallId, Validity) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-8165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-b165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // upper case
      {"0f8fad5b-d9cb-369f-a165-70867728950e", false},  // version 3
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // another variant
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},   // 35 characters
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},  // hyphen moved
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_install_id(c.id), c.valid) << c.id;
  std::set<std::string> seen;
  // Two hundred fresh identifiers must all be valid. The set must reach 200, so a single repeat
  // among them fails the test.
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(valid_install_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Runs count_now_in in a fresh home for each case. Keeps means a stored valid identifier is
// returned and its file stays byte for byte. Makes means a new identifier is written and returned.
// None means no count and no change to install-id. The whitespace around the good identifier shows
// that surrounding blanks are tolerated when reading. The dangling link shows that the name
// no-install-count alone turns counting off, even with no target behind it.
TEST(CountNow, Cases) {
  const std::string good = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> prepare;
    // placed and settled become the third and fourth arguments of count_now_in. They default to
    // true, so only the last two cases lower one of them.
    bool placed = true, settled = true;
    enum { Keeps, Makes, None } outcome;
  } cases[] = {
      {"first count", [](const fs::path&) {}, true, true, Case::Makes},
      {"a valid identifier", [&](const fs::path& h) { write_file(h / "install-id", "  " + good + "\n\n"); }, true,
       true, Case::Keeps},
      {"upper case", [&](const fs::path& h) { write_file(h / "install-id", "0F8FAD5B-D9CB-469F-A165-70867728950E\n"); },
       true, true, Case::Makes},
      {"garbage", [](const fs::path& h) { write_file(h / "install-id", "hello\n"); }, true, true, Case::Makes},
      {"counting off", [](const fs::path& h) { write_file(h / "no-install-count", kNoCountText); }, true, true,
       Case::None},
      {"counting off by a dangling link",
       [](const fs::path& h) { fs::create_symlink(h / "nowhere", h / "no-install-count"); }, true, true, Case::None},
      {"outside the Applications folders", [](const fs::path&) {}, false, true, Case::None},
      {"home not settled", [](const fs::path&) {}, true, false, Case::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    c.prepare(home.path());
    // The contents are read before the call, so the None and Keeps outcomes can prove that
    // install-id was left exactly as it was.
    std::string before = read_file(home / "install-id");
    // The last argument is the OS text, which is expected back verbatim in count->os, as is the
    // version.
    auto count = count_now_in(home.path(), "0.1.24", c.placed, c.settled, "12");
    if (c.outcome == Case::None) {
      EXPECT_FALSE(count);
      EXPECT_EQ(read_file(home / "install-id"), before) << "install-id untouched";
      continue;
    }
    ASSERT_TRUE(count);
    EXPECT_EQ(count->version, "0.1.24");
    EXPECT_EQ(count->os, "12");
    EXPECT_TRUE(valid_install_id(count->id));
    if (c.outcome == Case::Keeps) {
      EXPECT_EQ(count->id, good);
      EXPECT_EQ(read_file(home / "install-id"), before);
    } else {
      EXPECT_NE(count->id, good);
      // A newly made identifier is stored with one trailing newline and mode 0600, whatever was in
      // the file before.
      EXPECT_EQ(read_file(home / "install-id"), count->id + "\n");
      struct stat st;
      ASSERT_EQ(stat((home / "install-id").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Neither a kept nor a made identifier may leave any entry whose name begins with .install-id.
    auto left = names(home.path());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.starts_with(".install-id"); }))
        << "no temporary file is left";
  }
}

TEST(CountNow, AFailedStoreDropsTheCountAndLeavesNothing) {
  TempDir home;
  fs::path missing = home / "missing";
  // A home that does not exist cannot hold the identifier, so no count is returned.
  EXPECT_FALSE(count_now_in(missing, "0.1.24", true, true, "12"));
  fs::permissions(home.path(), fs::perms(0500));
  // Root ignores the 0500 mode, so the read-only case is checked only when writing is really
  // denied.
  if (::access(home.path().c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_FALSE(count_now_in(home.path(), "0.1.24", true, true, "12"));
  }
  // Write access is restored before the emptiness check so the folder can be listed and later
  // removed. Empty means a failed store created nothing.
  fs::permissions(home.path(), fs::perms(0700));
  EXPECT_TRUE(names(home.path()).empty());
}

// count_now works from QUARN_HOME and from a place set through set_count_place. Until a place is
// set it returns nothing, and once one is set it stores the identifier in that home.
TEST(CountNow, UnplacedUntilAdoptionIsWiredIn) {
  // With no place given, this copy is never counted and makes no file.
  quarn::testing::ScopedEnv env("QUARN_HOME", std::nullopt);
  TempDir home;
  quarn::testing::ScopedEnv quarn_home("QUARN_HOME", home.path().string());
  EXPECT_FALSE(count_now("0.1.24"));
  // Both callables of the place answer true, which lets the count go ahead.
  set_count_place({[] { return true; }, [] { return true; }});
  auto count = count_now("0.1.24");
  // The place is reset to empty, so other tests see the unplaced state again.
  set_count_place({});
  ASSERT_TRUE(count);
  EXPECT_EQ(read_file(home / "install-id"), count->id + "\n");
  EXPECT_EQ(count->os, count_os());
  auto release = read_file("/etc/os-release");
  // The OS text is compared with the version read from /etc/os-release only on systems where one
  // can be found there.
  if (auto v = quarn::sys::product_version_from(release)) {
    EXPECT_EQ(count_os(), *v);
  }
}

// Turning counting off deletes install-id and writes the fixed opt-out text. Turning it on removes
// the opt-out but makes no identifier. Repeating either setting also succeeds.
TEST(SetCounting, OffForgetsTheIdentifierOnWaitsForTheNextCount) {
  TempDir home;
  ASSERT_TRUE(count_now_in(home.path(), "0.1.24", true, true, "12"));
  EXPECT_TRUE(counting(home.path()));

  ASSERT_TRUE(set_counting(home.path(), false));
  EXPECT_FALSE(counting(home.path()));
  EXPECT_FALSE(fs::exists(home / "install-id"));
  EXPECT_EQ(read_file(home / "no-install-count"),
            "Counting this install is off: Settings, Count this install anonymously.\n");
  // Pins the opt-out text at 72 bytes, so any change to its wording shows here.
  EXPECT_EQ(read_file(home / "no-install-count").size(), 72u);
  EXPECT_TRUE(set_counting(home.path(), false)) << "again: nothing to remove is fine";

  ASSERT_TRUE(set_counting(home.path(), true));
  EXPECT_TRUE(counting(home.path()));
  EXPECT_TRUE(names(home.path()).empty()) << "no identifier until the next count";
  EXPECT_TRUE(set_counting(home.path(), true));

  auto err = set_counting(home / "missing", false);
  EXPECT_FALSE(err) << "a home that is not there";
}

// With false as its second argument, set_install_count refuses and gives one of two texts: a
// generic one when the fourth argument is empty, or one that appends the given reason. In both
// cases the home stays untouched. With true it stores the choice; a third argument of false leaves
// counting off.
TEST(SetInstallCount, OnlyInASettledHome) {
  TempDir home;
  EXPECT_EQ(set_install_count(home.path(), false, false, std::nullopt).error(),
            "Quarn can't keep this choice until its home folder is set up. Try again once Quarn has started.");
  EXPECT_EQ(set_install_count(home.path(), false, false, std::string("The old home is locked.")).error(),
            "Quarn can't keep this choice yet. The old home is locked.");
  EXPECT_TRUE(names(home.path()).empty()) << "nothing changed";
  EXPECT_TRUE(set_install_count(home.path(), true, false, std::nullopt));
  EXPECT_FALSE(counting(home.path()));
  fs::path missing = home / "missing";
  auto err = set_install_count(missing, true, false, std::nullopt);
  ASSERT_FALSE(err);
  // A failure to write names the home path and then gives the underlying reason in parentheses.
  EXPECT_TRUE(err.error().starts_with("Quarn couldn't keep this choice in " + missing.string() + " ("));
  EXPECT_TRUE(err.error().ends_with(")."));
}

// Two helper processes count in the same empty home at once. Eight rounds give the race more
// chances to show. The go path is passed to both helpers and written only after both are spawned,
// so they can start counting at nearly the same moment.
TEST(CountNow, TwoProcessesAtOnceLeaveOneValidIdentifier) {
  for (int round = 0; round < 8; ++round) {
    TempDir home;
    fs::path go = home / "go";
    std::vector<quarn::sys::Child> kids;
    for (int i = 0; i < 2; ++i) {
      quarn::sys::Command c;
      c.program = UPDATER_HELPER;
      c.args = {"count", home.path().string(), go.string()};
      c.out = quarn::sys::Stdio::piped();
      auto child = quarn::sys::spawn(std::move(c));
      ASSERT_TRUE(child) << child.error();
      kids.push_back(std::move(*child));
    }
    write_file(go, "");
    std::set<std::string> ids;
    for (auto& k : kids) {
      std::string out;
      char ch;
      while (::read(k.stdout_pipe().get(), &ch, 1) == 1) out += ch;
      auto st = k.wait_for(std::chrono::seconds(20));
      // Each helper must exit successfully within 20 seconds.
      ASSERT_TRUE(st && *st && (*st)->success());
      ids.insert(out.substr(0, out.find('\n')));
    }
    std::string stored = read_file(home / "install-id");
    // 37 bytes is one 36-character identifier plus its newline. A mix of two writes, or two lines,
    // would not fit this size.
    ASSERT_EQ(stored.size(), 37u);
    stored.pop_back();
    EXPECT_TRUE(valid_install_id(stored));
    EXPECT_TRUE(ids.count(stored)) << "the file holds one of the two identifiers";
    auto left = names(home.path());
    // Only the go file and install-id may remain, so neither process left a temporary behind.
    EXPECT_EQ(left, (std::vector<std::string>{"go", "install-id"}));
  }
}

}  // namespace
