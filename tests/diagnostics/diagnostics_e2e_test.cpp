// Quarn Diagnostics end to end: the application as `main` builds it, on the
// real GTK backend with WebKitGTK under a virtual display, with the
// reference daemon in node on a temporary home; then the built Quarn.app's
// `--diagnostics` beside a running instance of it.
//
//  1. Help, Quarn Diagnostics opens the page; it shows the home's daemon
//     running with its port, and a screenshot of it is kept.
//  2. The daemon stops: Refresh shows it not answering.
//  3. The daemon's page calling `diagnostics` is refused.
//  4. The report holds no login code minted during the test and no install
//     id, and Copy Report puts exactly the report on the clipboard.
//  5. `quarn-desktop --diagnostics` prints the same sections while another
//     instance runs, and changes nothing in its home.
//
// The tests run in this order and share the one application of the process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/diagnostics_window.hpp"
#include "daemon/rpc.hpp"
#include "desktop/menu.hpp"
#include "e2e_support/bundle_support.hpp"
#include "e2e_support/page_driver.hpp"
#include "e2e_support/user_session.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarn::testing::poll_until;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using shell::json;

const char* const INSTALL_ID = "6b1f0c2a-3d4e-4f5a-9b6c-7d8e9f0a1b2c";

struct World {
  TempDir tmp;
  fs::path home = tmp / "h";
  fs::path daemon_log = tmp / "daemon.log";
  sys::Child daemon;
  std::uint16_t port = 0;

  fs::path cli() const {
    fs::path bundled = testing::build_dir() / "Quarn.app/Contents/Resources/runtime/quarn/cli.mjs";
    if (fs::exists(bundled)) return bundled;
    return testing::source_dir() / "daemon-ref/cli.mjs";
  }

  Status start_daemon() {
    sys::Fd log(::open(daemon_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    sys::Command cmd;
    cmd.program = testing::in_path("node");
    if (cmd.program.empty()) return fail("no node in PATH");
    cmd.args = {cli().string(), "start"};
    cmd.cwd = "/";
    cmd.env = {{"QUARN_PORT", ""}, {"SHELL", "/bin/sh"}};
    cmd.in = sys::Stdio::null();
    cmd.out = sys::Stdio::to_fd(log.get());
    cmd.err = sys::Stdio::to_fd(log.get());
    cmd.group = sys::Group::NewGroup;
    auto child = sys::spawn(std::move(cmd));
    if (!child) return fail(child.error());
    daemon = std::move(*child);
    std::optional<PingInfo> info;
    if (!poll_until([&] {
          info = ping_in(home);
          return info && info->port;
        }, 30s, 20ms))
      return fail("the daemon did not answer:\n" + read_file(daemon_log));
    port = *info->port;
    return {};
  }

  void stop_daemon() {
    if (daemon.pid() <= 0 || daemon.reaped()) return;
    (void)daemon.kill(SIGTERM);
    auto st = daemon.wait_for(10s);
    if (!st || !*st) {
      (void)daemon.kill(SIGKILL);
      (void)daemon.wait();
    }
  }
};

World* world = nullptr;
shell::App* the_app = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    world = new World();
    auto& w = *world;
    testing::UserFolders(w.tmp.path(), w.tmp.path()).apply();
    setenv("QUARN_HOME", w.home.c_str(), 1);
    fs::path browser = w.tmp / "browser.sh";
    testing::write_file(browser, "#!/bin/sh\nexit 0\n");
    fs::permissions(browser, fs::perms::owner_all);
    setenv("BROWSER", browser.c_str(), 1);

    ASSERT_TRUE(w.start_daemon()) << read_file(w.daemon_log);
    testing::write_file(w.home / "install-id", std::string(INSTALL_ID) + "\n");

    auto started = std::make_shared<std::promise<bool>>();
    loop_.start([started] {
      auto ctx = shell::Context::build(shell::embedded_files());
      if (!ctx) return started->set_value(false);
      shell::Builder b(std::move(*ctx));
      manage_states(b);
      b.autostart({"--autostart"})
          .menu(menu::build)
          .on_menu_event(menu::on_event)
          .on_window_event(on_window_event)
          .invoke_handler(handle_command)
          .setup([started](const shell::App& app) -> Status {
            the_app = new shell::App(app);
            auto st = setup(app, LaunchInputs{});
            started->set_value(static_cast<bool>(st));
            return st;
          });
      auto app = b.build(shell::gtk::make_backend(), {});
      if (!app) return started->set_value(false);
      shell::run(*app, on_run_event);
    });
    ASSERT_TRUE(started->get_future().get()) << "the application did not start";
  }

  void TearDown() override {
    if (!world) return;
    loop_.stop(the_app);
    world->stop_daemon();
  }

 private:
  quarn::testing::LoopThread loop_;
};

// ---------------------------------------------------------------------------
// Driving

template <class Fn>
void on_main(Fn fn) {
  quarn::testing::on_main_of(*the_app, fn);
}

Result<json> js(const std::string& label, const std::string& body,
                std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  return quarn::testing::eval_in(*the_app, label, body, wait);
}

const std::string DIAG = diagnostics::kWindowLabel;

// How many times the page has read the facts.
int reads() {
  auto r = js(DIAG, "return Number(document.body && document.body.getAttribute('data-reads') || 0);");
  return r && r->is_number() ? r->get<int>() : -1;
}

// The page's sections as it shows them: title -> {status, line, facts}.
json shown() {
  auto r = js(DIAG,
              "return [...document.querySelectorAll('section')].map(s => ({"
              "title: s.dataset.title, status: s.dataset.status, line: s.querySelector('.line').textContent,"
              "facts: Object.fromEntries([...s.querySelectorAll('dt')].map(dt => "
              "[dt.textContent, dt.nextElementSibling.textContent]))}));");
  return r ? *r : json::array();
}

json section(const json& all, const std::string& title) {
  for (const auto& s : all)
    if (s["title"] == title) return s;
  return json::object();
}

// Clicks a button of the page and waits for the read it starts.
bool refresh() {
  int before = reads();
  if (!js(DIAG, "document.getElementById('refresh').click(); return true;")) return false;
  return poll_until([&] { return reads() > before; }, 20s, 20ms);
}

std::vector<std::string> titles_of(const json& all) {
  std::vector<std::string> out;
  for (const auto& s : all) out.push_back(s["title"]);
  return out;
}

const std::vector<std::string> TITLES = {"Quarn", "Daemon", "Event stream", "Shell command", "Login item",
                                         "Updates", "Earlier products", "Files"};

// ---------------------------------------------------------------------------

TEST(DiagnosticsE2E, TheMenuItemShowsTheRunningDaemon) {
  // The first window carries the menu bar.
  ASSERT_TRUE(poll_until([] { return !the_app->windows().empty(); }, 15s));
  ASSERT_TRUE(quarn::testing::activate_menu_item(*the_app, "Quarn Diagnostics"));
  ASSERT_TRUE(poll_until([] { return the_app->window(DIAG).has_value(); }, 10s));
  ASSERT_TRUE(poll_until([] { return reads() >= 1; }, 20s, 20ms));
  auto all = shown();
  EXPECT_EQ(titles_of(all), TITLES) << all.dump(1);
  auto d = section(all, "Daemon");
  EXPECT_EQ(d["status"], "ok") << d.dump(1);
  EXPECT_NE(d["line"].get<std::string>().find("running on port " + std::to_string(world->port)), std::string::npos)
      << d.dump(1);
  EXPECT_EQ(d["facts"]["Port"], std::to_string(world->port));
  EXPECT_EQ(d["facts"]["Answer"], "running");
  EXPECT_EQ(d["facts"]["Home folder"], "~/h");

  // Asked again, the same window comes forward.
  std::size_t windows = the_app->windows().size();
  ASSERT_TRUE(quarn::testing::activate_menu_item(*the_app, "Quarn Diagnostics"));
  on_main([] {});
  EXPECT_EQ(the_app->windows().size(), windows);

  // What a person sees, for the record.
  fs::path png = testing::build_dir() / "diagnostics-page.png";
  auto shot = std::make_shared<std::promise<Status>>();
  on_main([&] { shell::gtk::snapshot(*the_app, DIAG, png.string(), [shot](Status st) { shot->set_value(st); }); });
  auto f = shot->get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  std::printf("screenshot: %s\n", png.c_str());
}

TEST(DiagnosticsE2E, RefreshShowsTheStoppedDaemonNotAnswering) {
  ASSERT_TRUE(the_app->window(DIAG));
  world->stop_daemon();
  ASSERT_TRUE(refresh());
  auto d = section(shown(), "Daemon");
  EXPECT_EQ(d["status"], "problem") << d.dump(1);
  EXPECT_TRUE(d["facts"]["Answer"].get<std::string>().starts_with("not answering")) << d.dump(1);
  EXPECT_FALSE(d["facts"].contains("Port")) << d.dump(1);
  // Reading started nothing: still no daemon.
  EXPECT_FALSE(ping_in(world->home));
}

TEST(DiagnosticsE2E, TheDaemonsPageIsRefused) {
  ASSERT_TRUE(world->start_daemon());
  // A window on the daemon's page, its origin granted as usual.
  windows::open_main(*the_app, "/");
  std::string label;
  ASSERT_TRUE(poll_until([&] {
    for (const auto& w : the_app->windows()) {
      if (w.label() == DIAG) continue;
      auto u = w.url();
      if (u && u->starts_with(windows::daemon_url(world->port, "/"))) label = w.label();
    }
    return !label.empty();
  }, 30s, 50ms));
  ASSERT_TRUE(poll_until([&] {
    auto r = js(label, "return document.readyState === 'complete' && !!window.__QUARN_IPC__;", testing::kPollRead);
    return r && *r == true;
  }, 30s, 50ms));
  auto r = js(label, "try { await window.__QUARN_IPC__.invoke('diagnostics', {}); return 'answered'; }"
                     " catch (e) { return String(e); }");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->get<std::string>().find("not allowed"), std::string::npos) << r->dump();
  // Its own commands still work there.
  auto own = js(label, "try { return typeof (await window.__QUARN_IPC__.invoke('install_count_get', {})); }"
                       " catch (e) { return String(e); }");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "boolean");
}

TEST(DiagnosticsE2E, TheReportKeepsSecretsOut) {
  // A login code minted now, and written where the daemon's output goes.
  auto login = mint_login_in(world->home);
  ASSERT_TRUE(login) << login.error();
  fs::create_directories(world->home / "logs");
  {
    std::ofstream log(world->home / "logs/desktop-start.log", std::ios::app);
    log << "GET /login?code=" << login->code << " 200\nquarn: a note\n";
  }
  ASSERT_TRUE(refresh());
  auto r = js(DIAG, "return await window.__QUARN_IPC__.invoke('diagnostics', {});");
  ASSERT_TRUE(r) << r.error();
  std::string text = (*r)["text"];
  EXPECT_EQ(text.find(login->code), std::string::npos) << text;
  EXPECT_EQ(text.find(INSTALL_ID), std::string::npos) << text;
  EXPECT_EQ(text.find(world->tmp.path().string()), std::string::npos) << text;
  EXPECT_NE(text.find("    quarn: a note\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Daemon: ok\n"), std::string::npos) << text;
  auto page = js(DIAG, "return document.body.innerText;");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get<std::string>().find(login->code), std::string::npos);
  EXPECT_EQ(page->get<std::string>().find(INSTALL_ID), std::string::npos);

  // Copy Report: the clipboard holds the report (one read later, so only
  // its time line may differ from the text above).
  on_main([] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", 0); });
  ASSERT_TRUE(js(DIAG, "document.getElementById('copy').click(); return true;"));
  ASSERT_TRUE(poll_until([] {
    auto s = js(DIAG, "return document.getElementById('status').textContent;");
    return s && s->is_string() && !s->get<std::string>().empty() && s->get<std::string>() != "Reading\u2026";
  }, 10s, 20ms));
  auto status = js(DIAG, "return document.getElementById('status').textContent;");
  EXPECT_EQ(*status, "Copied the report.");
  std::string copied;
  ASSERT_TRUE(poll_until([&] {
    on_main([&] {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      copied = t ? t : "";
      g_free(t);
    });
    return copied.starts_with("Quarn Diagnostics\n");
  }, 10s, 100ms)) << copied;
  auto after_heading = [](const std::string& t) { return t.substr(t.find("\n\n")); };
  EXPECT_EQ(after_heading(copied).substr(0, 200), after_heading(text).substr(0, 200));
  EXPECT_EQ(copied.find(login->code), std::string::npos);
  EXPECT_EQ(copied.find(INSTALL_ID), std::string::npos);
}

// ---------------------------------------------------------------------------
// The built program beside a running instance of itself.

// Every entry under `root` (not following links) with its kind, permission
// bits, size, modification time and content; `skip` names subtrees left out.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto st = it->symlink_status();
    std::string v = std::to_string(static_cast<int>(st.type())) + " " +
                    std::to_string(static_cast<unsigned>(st.permissions()));
    if (fs::is_regular_file(st)) {
      std::error_code e2;
      v += " " + std::to_string(fs::file_size(it->path(), e2)) + " " +
           std::to_string(fs::last_write_time(it->path(), e2).time_since_epoch().count()) + " " +
           read_file(it->path());
    } else if (fs::is_symlink(st)) {
      v += " -> " + fs::read_symlink(it->path(), ec).string();
    }
    out[it->path().string()] = v;
  }
  return out;
}

std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.contains(k)) out += "gone: " + k + "\n";
    else if (b.at(k) != v) out += "changed: " + k + "\n";
  for (const auto& [k, v] : b)
    if (!a.contains(k)) out += "new: " + k + "\n";
  return out;
}

TEST(DiagnosticsE2E, TheCommandLinePrintsTheSameSectionsAndChangesNothing) {
  fs::path app = testing::build_dir() / "Quarn.app";
  if (!testing::bundled_build(app / "Contents/Resources/runtime"))
    GTEST_SKIP() << "the bundle at " << app << " has no agent or no daemon yet";
  TempDir tmp;
  fs::path home = tmp / "h";
  testing::UserFolders user(tmp.path(), tmp.path());
  auto env = user.env();
  env.insert(env.end(), {{"QUARN_HOME", home.string()},
                         // No network: a feed address nothing listens on.
                         {"QUARN_UPDATE_FEED", "http://127.0.0.1:9/latest.json"}});
  struct Cleanup {
    fs::path home, dir;
    std::optional<sys::Child> instance;
    ~Cleanup() {
      if (instance) {
        (void)instance->kill(SIGKILL);
        (void)instance->wait();
      }
      testing::stop_daemons(home, {});
      testing::end_processes_on(dir);
    }
  } cleanup{home, tmp.path(), std::nullopt};

  // The other instance: from the login item, so it opens no window; it
  // starts its daemon through the agent.
  sys::Command run;
  run.program = app / "Contents/MacOS/quarn-desktop";
  run.args = {"--autostart"};
  run.env = env;
  run.in = sys::Stdio::null();
  run.out = sys::Stdio::null();
  run.err = sys::Stdio::null();
  auto instance = sys::spawn(std::move(run));
  ASSERT_TRUE(instance) << instance.error();
  cleanup.instance.emplace(std::move(*instance));
  std::optional<PingInfo> info;
  ASSERT_TRUE(poll_until([&] {
    info = ping_in(home);
    return info && info->port;
  }, 30s, 50ms));
  testing::write_file(home / "install-id", std::string(INSTALL_ID) + "\n");
  // Once what the instance writes at start is written (its desktop entry
  // comes last), the folders stay still.
  ASSERT_TRUE(poll_until([&] { return fs::exists(tmp / "data/applications/dev.quarn.desktop.desktop"); }, 20s));
  std::map<std::string, std::string> before;
  ASSERT_TRUE(poll_until([&] {
    auto a = snapshot(tmp.path());
    std::this_thread::sleep_for(500ms);
    before = snapshot(tmp.path());
    return a == before;
  }, 30s, 10ms));

  fs::path out = tmp.path().parent_path() / (tmp.path().filename().string() + ".out");
  sys::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  sys::Command diag;
  diag.program = app / "Contents/MacOS/quarn-desktop";
  diag.args = {"--diagnostics"};
  diag.env = env;
  diag.in = sys::Stdio::null();
  diag.out = sys::Stdio::to_fd(fd.get());
  diag.err = sys::Stdio::null();
  auto child = sys::spawn(std::move(diag));
  ASSERT_TRUE(child) << child.error();
  auto ended = child->wait_for(30s);
  ASSERT_TRUE(ended && *ended) << "quarn-desktop --diagnostics did not end";
  EXPECT_TRUE((*ended)->success());
  std::string text = read_file(out);
  fs::remove(out);

  // The same sections as the page, in the same order.
  std::vector<std::string> heads;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    for (const auto& t : TITLES)
      if (line.starts_with(t + ": ")) heads.push_back(t);
  EXPECT_EQ(heads, TITLES) << text;
  EXPECT_TRUE(text.starts_with("Quarn Diagnostics\n")) << text;
  EXPECT_NE(text.find("Daemon: ok\n  The daemon of this build is running on port " + std::to_string(*info->port)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Report made by: quarn-desktop --diagnostics"), std::string::npos) << text;
  EXPECT_EQ(text.find(INSTALL_ID), std::string::npos) << text;
  EXPECT_EQ(text.find(tmp.path().string()), std::string::npos) << text;

  // Nothing changed, and the instance still runs.
  EXPECT_EQ(differences(before, snapshot(tmp.path())), "");
  auto still = cleanup.instance->try_wait();
  EXPECT_TRUE(still && !*still) << "the running instance ended";
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quarn::Env);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);
}
