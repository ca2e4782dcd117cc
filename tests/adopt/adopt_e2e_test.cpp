// The built Quarn.app, copied into the Applications folder of a fresh user
// home that holds an earlier product's home with its daemon running, its web
// storage and its login item. Launched for real on a (virtual) display, Quarn
// stops that daemon, moves the home into place (link, marker, start-log
// line), copies the web storage to where its web engine keeps its own and
// uses it, carries the login item over, starts its own daemon and opens its
// first window on the daemon's page.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include "adopt_support.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "e2e_support/bundle_support.hpp"
#include "e2e_support/user_session.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// Whether a descendant of `root` (the web engine's processes) holds `file`
// open.
bool held_open_below(std::uint32_t root, const fs::path& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(name));
    bool below = false;
    for (auto p = std::optional<std::uint32_t>(pid); p && *p > 1; p = parent_of(*p)) {
      if (*p == root) {
        below = true;
        break;
      }
    }
    if (!below) continue;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
  }
  return false;
}

// Whether any process holds `file` open.
bool held_open_anywhere(const fs::path& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
  }
  return false;
}

// The text of one value of the first row `sql` gives, if any.
std::optional<std::string> query_text(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (text) out = text;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class AdoptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path built = build_dir() / "Quarn.app";
    if (!bundled_build(built / "Contents/Resources/runtime")) GTEST_SKIP() << "the bundle at " << built << " is not built";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    fs::create_directories(apps_);
    sys::Command cp;
    cp.program = "/bin/cp";
    cp.args = {"-a", built.string(), app_.string()};
    auto child = sys::spawn(std::move(cp));
    ASSERT_TRUE(child && child->wait() && child->status()->success());
  }

  void TearDown() override {
    if (desktop_) {
      (void)desktop_->kill(SIGKILL);
      (void)desktop_->wait();
    }
    stop_daemons(user_ / ".quarn", others_);
    stop_daemons(user_ / ".corvel", {});
  }

  // Starts the copy of Quarn at `bundle` as the user would.
  void launch(const fs::path& bundle) {
    sys::Command cmd;
    cmd.program = bundle / "Contents/MacOS/quarn-desktop";
    cmd.env = env();
    cmd.in = sys::Stdio::null();
    auto child = sys::spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error();
    desktop_.emplace(std::move(*child));
  }
  // Ends the running copy and waits until its web engine has let go of
  // `file`.
  void quit(const fs::path& file) {
    ASSERT_TRUE(desktop_);
    (void)desktop_->kill(SIGTERM);
    (void)desktop_->wait();
    desktop_.reset();
    EXPECT_TRUE(poll_until([&] { return !held_open_anywhere(file); }, 30s)) << file << " is still held open";
  }

  EnvPairs env() const { return session_.env(); }

  TempDir tmp_;
  fs::path user_ = tmp_ / "u";
  UserFolders session_{tmp_.path(), user_, {"config/autostart"}};
  fs::path apps_ = user_ / "Applications";
  fs::path app_ = apps_ / "Quarn.app";
  std::optional<sys::Child> desktop_;
  std::vector<std::uint32_t> others_;
  ScopedEnv no_home_{"QUARN_HOME", std::nullopt};
};

TEST_F(AdoptE2E, AnEarlierHomeWithItsDaemonIsTakenOver) {
  const fs::path corvel = user_ / ".corvel", quarn = user_ / ".quarn";
  Tree files = {{"config.toml", "worktreeRoot = \"~/.corvel/worktrees\"\n"}, {"notes/kept.txt", "kept"}};
  plant(corvel, files);

  // The earlier product's daemon serves ~/.corvel.
  auto env_old = env();
  env_old.emplace_back("QUARN_HOME", corvel.string());
  auto started = start_old_build(app_ / "Contents/Resources/runtime", tmp_ / "old", env_old);
  ASSERT_TRUE(started) << started.error();
  std::uint32_t older = *started;
  others_.push_back(older);
  ASSERT_TRUE(poll_until([&] { auto i = ping_in(corvel); return i && i->port; }, 30s));

  // Its web storage and login item.
  const fs::path data = tmp_ / "data", cache = tmp_ / "cache";
  plant(data / "dev.corvel.desktop" / "webkit", {{"localstorage/http_127.0.0.1_0.localstorage", "stored"}});
  plant(cache / "dev.corvel.desktop" / "webkit", {{"CacheStorage/salt", "salt"}});
  write_file(data / "dev.corvel.desktop" / "cookies.sqlite", "");  // an empty cookie database
  const fs::path old_item = tmp_ / "config/autostart/Corvel.desktop";
  write_file(old_item, "[Desktop Entry]\nExec=/Applications/Corvel.app/Contents/MacOS/corvel-desktop --autostart\n");

  sys::Command cmd;
  cmd.program = app_ / "Contents/MacOS/quarn-desktop";
  cmd.env = env();
  cmd.in = sys::Stdio::null();
  auto child = sys::spawn(std::move(cmd));
  ASSERT_TRUE(child) << child.error();
  desktop_.emplace(std::move(*child));

  // Our own daemon answers in ~/.quarn and the first window is on its page.
  std::optional<PingInfo> info;
  ASSERT_TRUE(poll_until([&] { info = ping_in(quarn); return info && info->port && info->build != "0.0.1+old"; }, 60s));
  ASSERT_TRUE(poll_until([&] { return client_connected_to(*info->port); }, 30s, 5ms))
      << "the first window did not load the daemon's page";

  // The earlier daemon was stopped and its home moved.
  EXPECT_FALSE(sys::process_exists(older));
  EXPECT_EQ(fs::read_symlink(corvel), quarn);
  EXPECT_EQ(read_file(quarn / "adopted-from"), corvel.string() + "\n");
  EXPECT_EQ(read_file(quarn / "notes/kept.txt"), "kept");
  EXPECT_EQ(read_file(quarn / "config.toml"), "worktreeRoot = \"~/.quarn/worktrees\"\n");
  auto log = start_log(quarn);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "quarn: moved " + corvel.string() + " to " + quarn.string() + "; " + corvel.string() +
                        " now links to it (stopped its daemon, pid " + std::to_string(older) + ")");

  // The web storage is where the engine keeps ours, and the engine uses it.
  EXPECT_EQ(read_file(data / "dev.quarn.desktop/webkit/localstorage/http_127.0.0.1_0.localstorage"), "stored");
  EXPECT_EQ(read_file(cache / "dev.quarn.desktop/webkit/CacheStorage/salt"), "salt");
  const fs::path cookies = data / "dev.quarn.desktop/cookies.sqlite";
  EXPECT_TRUE(poll_until([&] { return held_open_below(static_cast<std::uint32_t>(desktop_->pid()), cookies); }, 20s))
      << "the web engine does not keep its cookies in " << cookies;
  EXPECT_TRUE(fs::exists(data / "dev.corvel.desktop/cookies.sqlite"));  // the earlier product keeps its own

  // The login item came over, pointing at this copy.
  const fs::path ours = tmp_ / "config/autostart/quarn-desktop.desktop";
  EXPECT_TRUE(poll_until([&] { return !fs::exists(old_item) && fs::exists(ours); }, 10s));
  EXPECT_NE(read_file(ours).find((app_ / "Contents/MacOS/quarn-desktop").string() + " --autostart"), std::string::npos)
      << read_file(ours);
}

// Quarn was first opened from Downloads, where it carries nothing over: its
// web engine made its own (empty) places there. Moved to Applications and
// opened again, it takes the earlier product's web data over all the same:
// signed in, settings kept.
TEST_F(AdoptE2E, WebDataComesOverAfterAFirstRunFromDownloads) {
  const fs::path corvel = user_ / ".corvel", quarn = user_ / ".quarn";
  plant(corvel, {{"state.db", "sessions"}});
  const fs::path data = tmp_ / "data", cache = tmp_ / "cache";
  const fs::path old_store = data / "dev.corvel.desktop" / "webkit" / "localstorage" / "http_127.0.0.1_0.localstorage";
  make_database(old_store, {"CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON "
                            "CONFLICT FAIL)",
                            "INSERT INTO ItemTable VALUES ('theme', 'dark')"});
  plant(cache / "dev.corvel.desktop" / "webkit", {{"corvel-kept/page", "page"}});
  make_database(data / "dev.corvel.desktop" / "cookies.sqlite",
                {"CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, "
                 "expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER)",
                 "INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, isSecure, isHttpOnly, "
                 "sameSite) VALUES ('corvel-session', 'signed-in', '127.0.0.1', '/', 4102444800, 0, 0, 1, 0)"});
  const fs::path cookies = data / "dev.quarn.desktop" / "cookies.sqlite";

  // 1. From Downloads: the earlier home is pointed out, nothing is copied,
  //    and the web engine makes its own places.
  const fs::path downloaded = user_ / "Downloads" / "Quarn.app";
  fs::create_directories(downloaded.parent_path());
  fs::rename(app_, downloaded);
  launch(downloaded);
  ASSERT_TRUE(poll_until([&] { return held_open_below(static_cast<std::uint32_t>(desktop_->pid()), cookies); }, 60s))
      << "the web engine never opened " << cookies;
  EXPECT_TRUE(fs::is_directory(data / "dev.quarn.desktop" / "webkit"));
  EXPECT_EQ(query_text(cookies, "SELECT value FROM moz_cookies WHERE name = 'corvel-session'"), std::nullopt);
  EXPECT_EQ(sys::entry_kind(corvel), sys::EntryKind::Directory);
  quit(cookies);

  // 2. From Applications: the home and the web data come over.
  fs::create_directories(apps_);
  fs::rename(downloaded, app_);
  launch(app_);
  std::optional<PingInfo> info;
  ASSERT_TRUE(poll_until([&] { info = ping_in(quarn); return info && info->port; }, 60s));
  EXPECT_EQ(fs::read_symlink(corvel), quarn);
  const fs::path new_store = data / "dev.quarn.desktop" / "webkit" / "localstorage" / "http_127.0.0.1_0.localstorage";
  EXPECT_EQ(query_text(new_store, "SELECT value FROM ItemTable WHERE key = 'theme'"), "dark");
  EXPECT_EQ(read_file(cache / "dev.quarn.desktop" / "webkit" / "corvel-kept/page"), "page");
  EXPECT_TRUE(poll_until([&] { return held_open_below(static_cast<std::uint32_t>(desktop_->pid()), cookies); }, 30s));
  EXPECT_EQ(query_text(cookies, "SELECT value FROM moz_cookies WHERE name = 'corvel-session'"), "signed-in");
}

}  // namespace
}  // namespace quarn::testing
