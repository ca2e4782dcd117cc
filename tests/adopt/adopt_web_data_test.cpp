// Web data adoption and the safe copy: real trees, a copy killed half way,
// the leftovers of dead and live processes.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <sqlite3.h>

#include "adopt/home.hpp"
#include "adopt/web_data.hpp"
#include "adopt_support.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

namespace a = quarn::adopt;

// Web roots sit under the test's HOME: data under ~/.local/share and cache under ~/.cache. Each
// app identifier gets a webkit folder in both roots plus a cookies.sqlite in the data root.
class WebDataTest : public AdoptTest {
 protected:
  a::WebRoots roots() const { return {user_ / ".local" / "share", user_ / ".cache"}; }
  fs::path data(const std::string& id) const { return roots().data / id / "webkit"; }
  fs::path cache(const std::string& id) const { return roots().cache / id / "webkit"; }
  fs::path cookies(const std::string& id) const { return roots().data / id / "cookies.sqlite"; }
  // Plants the earlier product's data, cache and cookies. The cookie file gets owner read/write
  // only, so a copy can be checked for keeping that mode.
  void plant_corvel() {
    plant(data("dev.corvel.desktop"), {{"localstorage/http_127.0.0.1_4000.localstorage", "signed-in"},
                                      {"databases/indexeddb/v1", "idb"}});
    plant(cache("dev.corvel.desktop"), {{"CacheStorage/salt", "s"}, {"WebKitCache/Version 17/Records/r/Resource/1", "page"}});
    write_file(cookies("dev.corvel.desktop"), "cookie-db");
    fs::permissions(cookies("dev.corvel.desktop"), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
};

// The places are listed in the order data, cache, cookies. web_roots follows XDG_CACHE_HOME when
// it is set, while a relative XDG_DATA_HOME falls back to the HOME-based default.
TEST_F(WebDataTest, ThePlacesOfBothIdentifiers) {
  EXPECT_EQ(a::web_data(roots(), "dev.quarn.desktop"),
            (std::vector<fs::path>{data("dev.quarn.desktop"), cache("dev.quarn.desktop"), cookies("dev.quarn.desktop")}));
  EXPECT_EQ(a::web_roots()->data, roots().data);
  ScopedEnv xdg("XDG_CACHE_HOME", (tmp_ / "c").string());
  EXPECT_EQ(a::web_roots()->cache, tmp_ / "c");
  ScopedEnv relative("XDG_DATA_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(a::web_roots()->data, roots().data);
}

// With all three Quarn places missing, launch copies each one from the dev.corvel.desktop places.
// The cookie file keeps its 0600 mode, and the source stays in place.
TEST_F(WebDataTest, EverythingMissingIsCopiedOnce) {
  plant_corvel();
  EXPECT_TRUE(a::migrates());
  a::web_data_at_launch("dev.quarn.desktop");
  EXPECT_EQ(snapshot(data("dev.quarn.desktop")), snapshot(data("dev.corvel.desktop")));
  EXPECT_EQ(snapshot(cache("dev.quarn.desktop")), snapshot(cache("dev.corvel.desktop")));
  EXPECT_EQ(read_file(cookies("dev.quarn.desktop")), "cookie-db");
  EXPECT_EQ(fs::status(cookies("dev.quarn.desktop")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The earlier product keeps its own.
  EXPECT_EQ(read_file(cookies("dev.corvel.desktop")), "cookie-db");
  EXPECT_TRUE(a::web_data_pending(roots(), "dev.quarn.desktop").empty());
}

// Quarn's data folder already holds a file, so only cache and cookies are pending, in that order.
// The second of each pair is the destination.
TEST_F(WebDataTest, WhatQuarnHasIsNotTouched) {
  plant_corvel();
  plant(data("dev.quarn.desktop"), {{"own", "mine"}});
  auto pending = a::web_data_pending(roots(), "dev.quarn.desktop");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].second, cache("dev.quarn.desktop"));
  EXPECT_EQ(pending[1].second, cookies("dev.quarn.desktop"));
  a::web_data_at_launch("dev.quarn.desktop");
  EXPECT_EQ(snapshot(data("dev.quarn.desktop")), (Tree{{"own", "mine"}}));
  EXPECT_TRUE(fs::exists(cookies("dev.quarn.desktop")));
  // Asking for dev.corvel.desktop itself finds nothing pending.
  EXPECT_TRUE(a::web_data_pending(roots(), "dev.corvel.desktop").empty());
}

// What the shell and the web engine leave in Quarn's places on a run from
// outside an Applications folder, before any page stored anything: folders,
// an empty cookie file or one without cookies, salts, empty stores.
void plant_left_by_an_earlier_run(const fs::path& data, const fs::path& cache, const fs::path& cookies) {
  // Everything planted here should read as holding no web data: empty folders, salts of 8 bytes or
  // fewer, and SQLite stores with tables but no rows.
  fs::create_directories(data / "localstorage");
  fs::create_directories(data / "databases" / "indexeddb");
  plant(data, {{"storage/salt", "12345678"}});
  make_database(data / "localstorage" / "quarn_localhost_0.localstorage",
                {"CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)"});
  plant(cache, {{"WebKitCache/Version 17/salt", "abcdefgh"}, {"CacheStorage/salt", "s"}});
  fs::create_directories(cache / "WebKitCache" / "Version 17" / "Records");
  make_database(cache / "hsts-storage.sqlite", {"CREATE TABLE SoupHSTSPolicies (host TEXT, max_age INTEGER)"});
  make_database(cookies, {"CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT)"});
}

// Quarn ran from Downloads first (where nothing is carried over) and left
// its places behind with nothing in them; from Applications, the earlier
// product's data is taken over all the same.
TEST_F(WebDataTest, PlacesLeftEmptyByAnEarlierRunAreTakenOver) {
  // The earlier cookie file is rebuilt as a database with one row so that it holds data. Its bytes
  // are kept for comparison after the copy.
  plant_corvel();
  fs::remove(cookies("dev.corvel.desktop"));
  make_database(cookies("dev.corvel.desktop"),
                {"CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT)",
                 "INSERT INTO moz_cookies (name, value, host) VALUES ('session', 'signed-in', '127.0.0.1')"});
  const std::string corvel_cookies = read_file(cookies("dev.corvel.desktop"));
  plant_left_by_an_earlier_run(data("dev.quarn.desktop"), cache("dev.quarn.desktop"), cookies("dev.quarn.desktop"));
  EXPECT_FALSE(a::holds_web_data(data("dev.quarn.desktop")));
  EXPECT_FALSE(a::holds_web_data(cache("dev.quarn.desktop")));
  EXPECT_FALSE(a::holds_web_data(cookies("dev.quarn.desktop")));
  // The three places exist but none of them holds data, so all three are pending.
  EXPECT_EQ(a::web_data_pending(roots(), "dev.quarn.desktop").size(), 3u);

  a::web_data_at_launch("dev.quarn.desktop");
  EXPECT_EQ(snapshot(data("dev.quarn.desktop")), snapshot(data("dev.corvel.desktop")));
  EXPECT_EQ(snapshot(cache("dev.quarn.desktop")), snapshot(cache("dev.corvel.desktop")));
  EXPECT_EQ(read_file(cookies("dev.quarn.desktop")), corvel_cookies);
  // The copied cookie store keeps its single row.
  EXPECT_EQ(a::database_rows(cookies("dev.quarn.desktop")), 1u);
  // Nothing is left of the empty places, and nothing more is pending.
  for (const auto& root : {roots().data / "dev.quarn.desktop", roots().cache / "dev.quarn.desktop"}) {
    for (const auto& e : fs::directory_iterator(root)) {
      EXPECT_FALSE(e.path().filename().string().find(".quarn-copy-") != std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(a::web_data_pending(roots(), "dev.quarn.desktop").empty());
}

// Whatever a page stored counts as Quarn's own and is never replaced, nor is
// anything that cannot be told from data.
TEST_F(WebDataTest, WhatCountsAsWebData) {
  // Each case rebuilds p from nothing and compares holds_web_data with the expected verdict. Rows
  // decide a store: a schema alone, or rows that were deleted, reads as empty, even though
  // AUTOINCREMENT leaves a row in sqlite_sequence. Salts count as empty only while small: 8 bytes
  // do not count and 100 bytes do. Links, fifos and a store that cannot be opened all count as
  // data.
  const fs::path p = tmp_ / "place";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool data;
  } cases[] = {
      {"nothing", [] {}, false},
      {"an empty folder", [&] { fs::create_directories(p / "a" / "b"); }, false},
      {"an empty file", [&] { write_file(p, ""); }, false},
      {"salts", [&] { plant(p, {{"salt", "12345678"}, {"x/salt", "abc"}}); }, false},
      {"a store without rows", [&] { make_database(p, {"CREATE TABLE t (a)", "CREATE TABLE u (b)"}); }, false},
      {"a store with a row",
       [&] { make_database(p, {"CREATE TABLE t (a)", "CREATE TABLE u (b)", "INSERT INTO u VALUES (1)"}); }, true},
      {"a store with a row, in a folder",
       [&] {
         fs::create_directories(p / "localstorage");
         make_database(p / "localstorage" / "x.localstorage", {"CREATE TABLE ItemTable (key, value)",
                                                               "INSERT INTO ItemTable VALUES ('k', 'v')"});
       },
       true},
      {"a store whose rows were deleted",
       [&] {
         make_database(p, {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a)", "INSERT INTO t (a) VALUES (1)",
                           "DELETE FROM t"});
       },
       false},
      {"a file of something else", [&] { plant(p, {{"Records/r1", "cached page"}}); }, true},
      {"a large salt", [&] { plant(p, {{"salt", std::string(100, 's')}}); }, true},
      {"a link", [&] { fs::create_symlink(tmp_.path(), p); }, true},
      {"a link inside", [&] { fs::create_directories(p); fs::create_symlink("/nowhere", p / "l"); }, true},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a store that cannot be read",
       [&] {
         make_database(p, {"CREATE TABLE t (a)"});
         fs::permissions(p, fs::perms::none, fs::perm_options::replace);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(p, ec);
    c.make();
    // Root reads whatever the permissions say; the unreadable case needs a user.
    if (std::string(c.name) == "a store that cannot be read" && ::geteuid() == 0) continue;
    EXPECT_EQ(a::holds_web_data(p), c.data);
  }
  // database_rows gives nullopt, not 0, both for a missing file and for a file that is not SQLite.
  EXPECT_EQ(a::database_rows(tmp_ / "missing.sqlite"), std::nullopt);
  write_file(tmp_ / "text", "not a database at all");
  EXPECT_EQ(a::database_rows(tmp_ / "text"), std::nullopt);
}

// An empty place of the earlier product is not worth swapping in (it would
// be, on every launch); a missing place of ours still gets whatever is there.
TEST_F(WebDataTest, EmptyEarlierPlacesAreNotSwappedIn) {
  // When both products' places hold only leftovers, nothing is pending. Once Quarn's cookie file
  // is removed, the earlier empty cookie file becomes pending for it.
  plant_left_by_an_earlier_run(data("dev.corvel.desktop"), cache("dev.corvel.desktop"), cookies("dev.corvel.desktop"));
  plant_left_by_an_earlier_run(data("dev.quarn.desktop"), cache("dev.quarn.desktop"), cookies("dev.quarn.desktop"));
  EXPECT_TRUE(a::web_data_pending(roots(), "dev.quarn.desktop").empty());
  fs::remove(cookies("dev.quarn.desktop"));
  auto pending = a::web_data_pending(roots(), "dev.quarn.desktop");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second, cookies("dev.quarn.desktop"));
}

TEST_F(WebDataTest, OutsideApplicationsNothingIsCopied) {
  plant_corvel();
  a::reset_for_tests();
  // The reset comes before setting PLACE, so no earlier decision about the place survives. Launch
  // then makes not even Quarn's data folder.
  a::PLACE.set(a::Place::Elsewhere);
  a::web_data_at_launch("dev.quarn.desktop");
  EXPECT_FALSE(fs::exists(roots().data / "dev.quarn.desktop"));
}

TEST_F(WebDataTest, CopyTreeKeepsModesAndLinks) {
  fs::path s = tmp_ / "s";
  plant(s, {{"a/b", "1"}, {"c", "2"}});
  fs::create_symlink("a/b", s / "link");
  fs::create_symlink("/nowhere", s / "dangling");
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  fs::permissions(s / "c", fs::perms::owner_read, fs::perm_options::replace);
  fs::permissions(s / "a", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // copy_tree keeps regular files, relative and dangling links with their targets, and read-only
  // modes on files and folders. It skips the fifo, and a missing source makes it fail.
  ASSERT_TRUE(a::copy_tree(s, tmp_ / "d"));
  EXPECT_EQ(snapshot(tmp_ / "d"), snapshot(s));
  EXPECT_EQ(fs::read_symlink(tmp_ / "d" / "dangling"), "/nowhere");
  EXPECT_FALSE(sys::exists_here(tmp_ / "d" / "fifo"));
  EXPECT_EQ(fs::status(tmp_ / "d" / "c").permissions(), fs::perms::owner_read);
  EXPECT_EQ(fs::status(tmp_ / "d" / "a").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(a::copy_tree(tmp_ / "missing", tmp_ / "e"));
  // Owner access is given back on both copies so that the temporary folder can be removed.
  fs::permissions(s / "a", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(tmp_ / "d" / "a", fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(WebDataTest, CopyIntoPlaceNeverReplaces) {
  plant(tmp_ / "s", {{"x", "new"}});
  plant(tmp_ / "d", {{"x", "old"}});
  // An existing destination makes the copy fail with its content untouched, and no .d.quarn-copy-
  // folder is left beside it.
  EXPECT_FALSE(a::copy_into_place(tmp_ / "s", tmp_ / "d"));
  EXPECT_EQ(read_file(tmp_ / "d" / "x"), "old");
  for (const auto& e : fs::directory_iterator(tmp_.path())) EXPECT_FALSE(e.path().filename().string().starts_with(".d.quarn-copy-"));
  // A destination without a file name, such as /, is refused before any copy starts.
  EXPECT_EQ(a::copy_into_place(tmp_ / "s", "/"), std::unexpected<std::string>("no file name"));
}

// Killed half way: the destination does not exist yet, the leftover is
// removed by the next copy, a live process's leftover stays.
TEST_F(WebDataTest, ACopyKilledHalfWay) {
  Tree big;
  // Twenty files of 10000 bytes each. The probe is killed at the point named CopyFile:10, and the
  // test expects 9 complete files in the leftover folder.
  for (int i = 0; i < 20; ++i) big["f" + std::to_string(i)] = std::string(10000, static_cast<char>('a' + i));
  plant(tmp_ / "s", big);
  const fs::path dest = tmp_ / "dev.quarn.desktop";

  ProbeRun killed = run_probe({"copy", (tmp_ / "s").string(), dest.string()}, {{"ADOPT_KILL_AT", "CopyFile:10"}});
  // 128 + SIGKILL is run_probe's mapping of a death by SIGKILL. The destination was never made,
  // and exactly one .dev.quarn.desktop.quarn-copy- folder remains.
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_FALSE(sys::exists_here(dest));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    if (e.path().filename().string().starts_with(".dev.quarn.desktop.quarn-copy-")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(snapshot(left[0]).size(), 9u);

  // A live process's copy in progress.
  pid_t live = start_sleeper();
  const fs::path theirs = tmp_ / (".dev.quarn.desktop.quarn-copy-" + std::to_string(live) + "-0");
  plant(theirs, {{"part", "p"}});
  const fs::path odd = tmp_ / ".dev.quarn.desktop.quarn-copy-x-0";
  fs::create_directories(odd);

  ASSERT_TRUE(a::copy_into_place(tmp_ / "s", dest));
  EXPECT_EQ(snapshot(dest), big);
  EXPECT_FALSE(sys::exists_here(left[0]));
  EXPECT_TRUE(sys::exists_here(theirs));
  EXPECT_TRUE(sys::exists_here(odd));
}

// Two processes copying to the same place: one wins, the other's copy goes.
TEST_F(WebDataTest, TwoCopiesAtOnce) {
  Tree big;
  // Fifty files of 20000 bytes each, copied by two probes at once, one of them from a thread.
  for (int i = 0; i < 50; ++i) big["f" + std::to_string(i)] = std::string(20000, 'z');
  plant(tmp_ / "s", big);
  const fs::path dest = tmp_ / "w";
  ProbeRun one, two;
  std::thread t([&] { one = run_probe({"copy", (tmp_ / "s").string(), dest.string()}); });
  two = run_probe({"copy", (tmp_ / "s").string(), dest.string()});
  t.join();
  // At least one probe must print ok. dest must end up with the full tree and no .w.quarn-copy-
  // folder may remain, so the losing probe's copy is removed.
  int ok = (one.out == "ok") + (two.out == "ok");
  EXPECT_GE(ok, 1);
  EXPECT_EQ(snapshot(dest), big);
  for (const auto& e : fs::directory_iterator(tmp_.path())) EXPECT_FALSE(e.path().filename().string().starts_with(".w.quarn-copy-"));
}

}  // namespace
}  // namespace quarn::testing
