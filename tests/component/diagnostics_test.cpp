// The diagnostics window and its command on the in-memory shell with the
// application's real embedded context (pages, capabilities), and the facts
// read from a temporary home with a fake daemon: answering, hung, gone.
// Reading must change nothing in the home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/diagnostics.hpp"
#include "app/diagnostics_window.hpp"
#include "desktop/menu.hpp"
#include "shell/embedded.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/fake_daemon.hpp"
#include "support/stuck_listener.hpp"
#include "support/support.hpp"
#include "sys/files.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::json;
using testing::FakeDaemon;
using testing::poll_until;
using testing::ScopedEnv;
using testing::TempDir;

// Every entry under `root` (not following links) with its kind, size,
// permission bits, modification time and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto st = it->symlink_status();
    std::string v = std::to_string(static_cast<int>(st.type())) + " " +
                    std::to_string(static_cast<unsigned>(st.permissions()));
    if (fs::is_regular_file(st)) {
      v += " " + std::to_string(it->file_size()) + " " +
           std::to_string(fs::last_write_time(it->path()).time_since_epoch().count()) + " " +
           testing::read_file(it->path());
    }
    out[it->path().string()] = v;
  }
  return out;
}

shell::Context embedded() {
  auto ctx = shell::Context::build(shell::embedded_files());
  EXPECT_TRUE(ctx) << ctx.error();
  return std::move(*ctx);
}

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() : shell(embedded()) {
    for (const char* d : {"config", "data", "cache"}) fs::create_directories(tmp / d);
    quarn::manage_states(shell.builder());
    shell.builder()
        .autostart({"--autostart"})
        .menu(menu::build)
        .on_menu_event(menu::on_event)
        .on_window_event(on_window_event)
        .invoke_handler(handle_command)
        .setup([](const shell::App&) -> Status { return {}; });
  }
  void SetUp() override { ASSERT_TRUE(shell.start({}, on_run_event)); }

  shell::App app() { return shell.app(); }
  // What the page gets from `diagnostics`, asked from window `label`.
  Result<json> ask(const std::string& label) { return shell.invoke(label, "diagnostics", json::object(), 10s); }

  json section(const json& report, const std::string& title) {
    for (const auto& s : report["sections"])
      if (s["title"] == title) return s;
    ADD_FAILURE() << "no section " << title;
    return json::object();
  }

  TempDir tmp;
  fs::path home = tmp / "h";
  ScopedEnv home_env{"HOME", tmp.path().string()};
  ScopedEnv quarn_home{"QUARN_HOME", home.string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (tmp / "cache").string()};
  shell::testing::FakeShell shell;
};

TEST_F(Diagnostics, TheMenuItemOpensOneWindowOnTheShippedPage) {
  shell.menu_click("app:diagnostics");
  ASSERT_TRUE(poll_until([&] { return shell.window(diagnostics::kWindowLabel).has_value(); }, 5s));
  auto w = *shell.window(diagnostics::kWindowLabel);
  EXPECT_EQ(w.url, "quarn://localhost/diagnostics.html");
  EXPECT_EQ(w.title, "Quarn Diagnostics");
  EXPECT_TRUE(w.init_script.empty()) << "the daemon's title-bar hint is for the daemon's pages";

  // Asked again: the same window comes forward, no second one.
  shell.menu_click("app:diagnostics");
  shell.settle();
  EXPECT_EQ(shell.windows().size(), 1u);
  EXPECT_EQ(shell.window(diagnostics::kWindowLabel)->focus_calls, 1);

  // The diagnostics window is never "the" window: with only it open, a
  // reopen opens a daemon window; focused, it is not picked.
  shell.focus(diagnostics::kWindowLabel, true);
  EXPECT_FALSE(windows::pick_window(app()));
  windows::focus_or_open(app());
  ASSERT_TRUE(poll_until([&] { return shell.windows().size() == 2u; }, 5s));
  shell.focus(diagnostics::kWindowLabel, true);
  auto picked = windows::pick_window(app());
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->label().starts_with("main-"));
}

TEST_F(Diagnostics, OnlyTheDiagnosticsPageMayAsk) {
  shell.menu_click("app:diagnostics");
  ASSERT_TRUE(poll_until([&] { return shell.window(diagnostics::kWindowLabel).has_value(); }, 5s));
  auto answer = ask(diagnostics::kWindowLabel);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["sections"].size(), 8u);

  // The offline page (no daemon answers) may not, nor may it use the
  // diagnostics page's way in; the diagnostics page gets none of the
  // offline page's commands.
  windows::open_main(app(), "/");
  ASSERT_TRUE(poll_until([&] { return shell.windows().size() == 2u; }, 5s));
  std::string offline = shell.windows()[1].label;
  ASSERT_TRUE(poll_until([&] { return shell.window(offline)->url == windows::offline_url(); }, 5s));
  auto refused = ask(offline);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not allowed"), std::string::npos) << refused.error();
  for (const char* c : {"start_daemon", "connect", "install_service"}) {
    auto r = shell.invoke(diagnostics::kWindowLabel, c);
    EXPECT_FALSE(r) << c;
  }

  // A daemon page: refused by the permission table.
  ASSERT_TRUE(windows::grant_origin(app(), 4321));
  shell.on_main([&] { (void)app().window(offline)->navigate(windows::daemon_url(4321, "/")); });
  ASSERT_TRUE(poll_until([&] { return shell.window(offline)->url == windows::daemon_url(4321, "/"); }, 5s));
  refused = ask(offline);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not allowed"), std::string::npos) << refused.error();

  // The command's own guard, whatever the table says: only the page itself.
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"quarn://localhost/diagnostics.html", true},
           {"quarn://localhost/diagnostics.html#top", true},
           {"quarn://localhost/index.html", false},
           {"http://127.0.0.1:4321/diagnostics.html", false}}) {
    shell.on_main([&] { (void)app().window(offline)->navigate(url); });
    ASSERT_TRUE(poll_until([&] { return shell.window(offline)->url == url; }, 5s));
    EXPECT_EQ(static_cast<bool>(diagnostics::from_diagnostics(*app().window(offline))), ok) << url;
  }
}

TEST_F(Diagnostics, TheDaemonAnsweringHungAndGone) {
  shell.menu_click("app:diagnostics");
  ASSERT_TRUE(poll_until([&] { return shell.window(diagnostics::kWindowLabel).has_value(); }, 5s));
  const std::string label = diagnostics::kWindowLabel;
  fs::create_directories(home / "logs");
  const std::string id = "3f2b8c1e-9a4d-4c7e-8b21-5d6f7a8b9c0d";
  testing::write_file(home / "install-id", id + "\n");
  testing::write_file(home / "logs/desktop-start.log", "quarn: one\nGET /login?code=SECRETCODE\nquarn: two\n");

  {
    FakeDaemon daemon(home / "daemon.sock",
                      testing::fake::reply(R"({"ok":true,"port":4321,"pid":77,"build":"b","node":"v1"})" "\n"));
    auto before = snapshot(tmp.path());
    auto r = ask(label);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot(tmp.path()), before) << "reading the facts changed the home";
    auto d = section(*r, "Daemon");
    EXPECT_NE(d["line"].get<std::string>().find("port 4321"), std::string::npos) << d.dump();
    EXPECT_EQ(d["facts"][0], json::array({"Home folder", "~/h"}));
    std::string text = (*r)["text"];
    EXPECT_NE(text.find("  Port: 4321\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    quarn: two\n"), std::string::npos) << text;
    for (const std::string& secret : {id, std::string("SECRETCODE"), tmp.path().string()})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    EXPECT_EQ(r->dump().find(id), std::string::npos);
  }
  {
    // A daemon that accepts and never answers: the ping's limit runs out
    // and the report says so.
    FakeDaemon daemon(home / "daemon.sock", testing::fake::silent());
    auto r = ask(label);
    ASSERT_TRUE(r) << r.error();
    auto d = section(*r, "Daemon");
    EXPECT_EQ(d["status"], "problem");
    EXPECT_NE(d["line"].get<std::string>().find("time limit"), std::string::npos) << d.dump();
  }
  {
    // One that never even accepts.
    testing::StuckListener stuck(home / "daemon.sock");
    ASSERT_TRUE(stuck.ok());
    auto r = ask(label);
    ASSERT_TRUE(r) << r.error();
    auto d = section(*r, "Daemon");
    EXPECT_EQ(d["status"], "problem");
    EXPECT_NE(d["line"].get<std::string>().find("time limit"), std::string::npos) << d.dump();
  }
  fs::remove(home / "daemon.sock");
  auto r = ask(label);
  ASSERT_TRUE(r) << r.error();
  auto d = section(*r, "Daemon");
  EXPECT_EQ(d["status"], "problem");
  EXPECT_NE(d["line"].get<std::string>().find("no daemon.sock"), std::string::npos) << d.dump();
  // Nothing was started for it.
  EXPECT_FALSE(fs::exists(home / "daemon.sock"));
}

// Planted files where the facts are read: a fifo as the start log, a link
// as the lock, a folder as the install id. Reading neither blocks nor
// follows them into a change.
TEST_F(Diagnostics, PlantedFilesAreReadWithoutWaiting) {
  fs::create_directories(home / "logs");
  ASSERT_EQ(::mkfifo((home / "logs/desktop-start.log").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", home / "daemon.lock");
  fs::create_directories(home / "install-id");
  auto before = snapshot(tmp.path());
  auto config = app().config();
  auto seen = diagnostics::observe(config, nullptr, std::nullopt, "");
  EXPECT_FALSE(seen.start_log_present);
  EXPECT_TRUE(seen.secrets.empty());
  EXPECT_EQ(seen.ping.outcome, diagnostics::PingSeen::Outcome::NoSocket);
  auto text = diagnostics::report_of(seen);
  EXPECT_NE(text.find("Login item: attention"), std::string::npos) << text;
  EXPECT_EQ(snapshot(tmp.path()), before);
}

// The event link's record: what the wrapped sink saw, passed on unchanged.
TEST(DiagnosticsStream, TheWrappedSinkRecordsAndPassesOn) {
  struct Counting : link::Sink {
    int ups = 0, summaries = 0, offlines = 0;
    void up(std::uint16_t) override { ++ups; }
    void summary(const link::Summary&) override { ++summaries; }
    void notify(const std::string&, const std::string&, const std::string&) override {}
    void offline() override { ++offlines; }
  };
  auto inner = std::make_shared<Counting>();
  auto sink = diagnostics::watch_stream(inner);
  auto seen = diagnostics::stream_seen();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->connected);
  sink->up(4000);
  sink->summary(link::Summary{3, {{"a", "x"}, {"b", "y"}}});
  seen = diagnostics::stream_seen();
  EXPECT_TRUE(seen->connected);
  EXPECT_EQ(seen->port, 4000);
  EXPECT_EQ(seen->last_summary->working, 3u);
  EXPECT_EQ(seen->last_summary->waiting.size(), 2u);
  auto since = seen->since;
  sink->up(4000);  // the same connection again keeps its start
  EXPECT_EQ(diagnostics::stream_seen()->since, since);
  sink->offline();
  EXPECT_FALSE(diagnostics::stream_seen()->connected);
  EXPECT_EQ(inner->ups, 2);
  EXPECT_EQ(inner->summaries, 1);
  EXPECT_EQ(inner->offlines, 1);
}

}  // namespace
}  // namespace quarn
