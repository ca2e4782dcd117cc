// The desktop signals end to end, seen from the session bus: this test plays
// the desktop around Quarn (a notification service it can click, a
// status-notifier host that reads the menu-bar item, a listener for the
// launcher-entry signal) and runs the built Quarn.app with its reference
// daemon. A second part runs the application menu in this process on the
// real GTK shell, with a stand-in for the administrator prompt.
// Runs under a virtual display and a private session bus
// (scripts/test.sh: xvfb-run + dbus-run-session).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "../contract/ref_daemon.hpp"
#include "e2e_support/desktop_bus.hpp"
#include "e2e_support/page_driver.hpp"
#include "e2e_support/bundle_support.hpp"
#include "e2e_support/user_session.hpp"
#include "app/app.hpp"
#include "daemon/rpc.hpp"
#include "desktop/menu.hpp"
#include "desktop/notify.hpp"
#include "runtime.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "desktop/tray.hpp"
#include "windows/registry.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

Desktop* desktop = nullptr;

// ---------------------------------------------------------------------------
// The in-process application (real GTK shell), for the application menu.

shell::App* the_app = nullptr;
TempDir* scratch = nullptr;

class SignalsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    scratch = new TempDir();
    UserFolders(scratch->path(), scratch->path()).apply();
    setenv("QUARN_HOME", (*scratch / "own-home").c_str(), 1);
    desktop = new Desktop();
    ASSERT_TRUE(desktop->ok()) << "no session bus";
    auto started = std::make_shared<std::promise<bool>>();
    loop_.start([started] {
      auto ctx = shell::Context::build(shell::embedded_files());
      if (!ctx) return started->set_value(false);
      shell::Builder b(std::move(*ctx));
      manage_states(b);
      b.menu(menu::build).on_menu_event(menu::on_event).setup([started](const shell::App&) -> Status {
        started->set_value(true);
        return {};
      });
      auto app = b.build(shell::gtk::make_backend(), {});
      if (!app) return started->set_value(false);
      the_app = new shell::App(*app);
      shell::run(*app, [](const shell::App&, shell::RunEvent& ev) {
        if (!ev.code) ev.prevent_exit();
      });
    });
    ASSERT_TRUE(started->get_future().get()) << "the GTK application did not start (is there a display?)";
  }
  void TearDown() override {
    loop_.stop(the_app);
    delete desktop;
  }

 private:
  quarn::testing::LoopThread loop_;
};

template <class Fn>
void on_main(Fn fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  ASSERT_TRUE(the_app->post_main([fn, done]() mutable {
    fn();
    done->set_value();
  }));
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

std::size_t posted_titled(const std::string& title) {
  std::size_t n = 0;
  for (const auto& p : desktop->posted()) n += p.summary == title;
  return n;
}

// "Install `quarn` Command…" in the real menu bar runs the administrator
// prompt (here a stand-in program) and reports its outcome; a dismissed
// prompt reports nothing.
TEST(SignalsE2E, InstallCommandFromTheMenuBar) {
  fs::path stand_in = *scratch / "pkexec";
  fs::path log = *scratch / "pkexec.log";
  fs::path mode = *scratch / "pkexec.mode";
  // It reads its answer before it logs the call: the test changes the
  // answer once the call is logged.
  write_file(stand_in, "#!/bin/sh\nrc=$(cat '" + mode.string() + "')\nprintf '%s\\n' \"$@\" >> '" + log.string() +
                           "'\nexit $rc\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  menu::set_command_runner([stand_in](const std::vector<std::string>& argv) {
    auto a = argv;
    a[0] = stand_in.string();
    return run_captured(a);
  });
  INSTALLED.set(Installed{*scratch / "runtime", *scratch / "own-home" / "bin" / "quarn", "b1"});
  std::string label = windows::next_label();
  on_main([&] { ASSERT_TRUE(windows::open_window(*the_app, label, shell::local_url())); });

  // Dismissed: the stand-in runs, nothing is posted.
  write_file(mode, "126\n");
  ASSERT_TRUE(quarn::testing::activate_menu_item(*the_app, "Install `quarn` Command\u2026"));
  ASSERT_TRUE(poll_until([&] { return fs::exists(log); }, 10s));
  // Then accepted.
  write_file(mode, "0\n");
  ASSERT_TRUE(quarn::testing::activate_menu_item(*the_app, "Install `quarn` Command\u2026"));
  ASSERT_TRUE(poll_until([&] { return posted_titled("The quarn command is installed") == 1; }, 10s));
  EXPECT_EQ(posted_titled("Couldn't install the quarn command"), 0u);
  std::string args = read_file(log);
  EXPECT_NE(args.find("ln -sfn '" + (*scratch / "own-home" / "bin" / "quarn").string() + "' /usr/local/bin/quarn"),
            std::string::npos)
      << args;
  for (const auto& p : desktop->posted())
    if (p.summary == "The quarn command is installed") {
      EXPECT_EQ(p.body, "Open a new terminal and run quarn.");
      EXPECT_TRUE(p.actions.empty()) << "an application notification waits for no click";
    }

  // Bodies are plain text: the service reads markup, so the text is escaped.
  notify::post_app(*the_app, "Markup", "<b>a & b</b>");
  ASSERT_TRUE(poll_until([&] { return posted_titled("Markup") == 1; }, 10s));
  for (const auto& p : desktop->posted())
    if (p.summary == "Markup") {
      EXPECT_EQ(p.body, "&lt;b&gt;a &amp; b&lt;/b&gt;");
    }
  on_main([&] { (void)the_app->window(label)->close(); });
}

// Labels and texts from the daemon reach the item's menu and the
// notification service as plain text, whatever they hold.
TEST(SignalsE2E, HostileLabelsAreShownAsText) {
  const std::vector<std::string> labels = {
      "ctl\x01\x1b[31mred\x7f", "\u202eevil\u200f mark", std::string(10240, 'x'), "<b>bold</b> & _under_ %s"};
  link::Summary s{2, {}};
  for (std::size_t i = 0; i < labels.size(); ++i) s.waiting.push_back({"s" + std::to_string(i), labels[i]});
  Status built;
  on_main([&] {
    built = tray::build(*the_app);
    if (built) built = tray::update(*the_app, s);
  });
  ASSERT_TRUE(built) << built.error();
  std::vector<std::string> want = {"Open Quarn", "-"};
  for (const auto& l : labels) want.push_back("\u25cf " + l);
  want.insert(want.end(), {"-", "Quit Quarn"});
  poll_until([&] { return desktop->menu_labels() == want; }, 10s);
  auto got = desktop->menu_labels();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(desktop->item_property("XAyatanaLabel"), "\u25b8" "2 \u25cf" "4");
  EXPECT_EQ(desktop->item_property("Title"), "Quarn: 2 working \u00b7 4 needs you");

  for (std::size_t i = 0; i < labels.size(); ++i)
    notify::post_app(*the_app, "hostile " + std::to_string(i), labels[i]);
  ASSERT_TRUE(poll_until([&] {
    std::size_t n = 0;
    for (const auto& p : desktop->posted()) n += p.summary.starts_with("hostile ");
    return n == labels.size();
  }, 10s));
  for (const auto& p : desktop->posted()) {
    if (!p.summary.starts_with("hostile ")) continue;
    const std::string& sent = labels[std::stoul(p.summary.substr(8))];
    gchar* escaped = g_markup_escape_text(sent.c_str(), -1);
    EXPECT_EQ(p.body, escaped) << p.summary;
    g_free(escaped);
  }
}

// ---------------------------------------------------------------------------
// The built Quarn.app with its reference daemon.

class BundleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = build_dir() / "Quarn.app";
    runtime_ = app_ / "Contents/Resources/runtime";
    auto build = bundled_build(runtime_);
    if (!build) GTEST_SKIP() << "the bundle at " << app_ << " has no agent or no daemon yet";
    build_ = *build;
  }
  void TearDown() override {
    if (app_process_) {
      (void)app_process_->kill(SIGKILL);
      (void)app_process_->wait();
    }
    stop_daemons(home_, {});
    // The session's holder runs under a kept agent and outlives the daemon:
    // everything still running on this test's folder goes too.
    end_processes_on(tmp_.path());
  }

  void launch(std::vector<std::string> args) {
    auto env = user_.env();
    env.emplace_back("QUARN_HOME", home_.string());
    auto child = quarn::testing::launch(app_ / "Contents/MacOS/quarn-desktop", std::move(args), std::move(env));
    ASSERT_TRUE(child.has_value()) << child.error();
    app_process_.emplace(std::move(*child));
  }
  // A session in a folder named "proj" that prints once and goes quiet.
  Result<std::string> start_session(std::uint16_t port) {
    auto login = mint_login_in(home_);
    if (!login) return fail(login.error());
    auto signed_in = http(port, "GET", "/login?code=" + login->code);
    if (!signed_in) return fail(signed_in.error());
    std::string cookie = signed_in->header("set-cookie").value_or("");
    cookie = cookie.substr(0, cookie.find(';'));
    fs::path folder = tmp_ / "proj";
    fs::create_directories(folder);
    nlohmann::json body = {{"folder", folder.string()}, {"command", "printf 'hello\\n'; sleep 120"}};
    auto created = http(port, "POST", "/api/sessions",
                        {{"Cookie", cookie},
                         {"Content-Type", "application/json"},
                         {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                        body.dump());
    if (!created) return fail(created.error());
    if (created->status != 201) return fail(created->body);
    return nlohmann::json::parse(created->body).at("session").at("sid").get<std::string>();
  }

  TempDir tmp_;
  UserFolders user_{tmp_.path(), tmp_.path()};
  fs::path home_ = tmp_ / "h";
  fs::path app_, runtime_;
  std::string build_;
  std::optional<sys::Child> app_process_;
};

TEST_F(BundleE2E, WaitingSessionReachesBadgeTrayAndNotification) {
  desktop->forget_item();
  // From the login item: no window, so none has focus.
  launch({"--autostart"});
  std::optional<PingInfo> info;
  ASSERT_TRUE(poll_until([&] {
    info = ping_in(home_);
    return info && info->port && info->build == build_;
  }, 30s));
  const std::uint16_t port = *info->port;

  // The desktop entry of this bundle, with its icons.
  fs::path entry = tmp_ / "data/applications/dev.quarn.desktop.desktop";
  ASSERT_TRUE(poll_until([&] { return fs::exists(entry); }, 10s));
  EXPECT_NE(read_file(entry).find("Exec=\"" + (app_ / "Contents/MacOS/quarn-desktop").string() + "\"\n"),
            std::string::npos)
      << read_file(entry);
  EXPECT_TRUE(fs::exists(tmp_ / "data/icons/hicolor/128x128/apps/dev.quarn.desktop.png"));

  // The item as a host sees it before anything happens.
  ASSERT_TRUE(poll_until([&] { return desktop->item() && desktop->item_property("Title") == "Quarn"; }, 20s));
  ASSERT_TRUE(poll_until([&] {
    return desktop->menu_labels() == std::vector<std::string>{"Open Quarn", "-", "Nothing needs you", "-", "Quit Quarn"};
  }, 10s));

  auto sid = start_session(port);
  ASSERT_TRUE(sid) << sid.error();

  const std::string uri = "application://dev.quarn.desktop.desktop";
  ASSERT_TRUE(poll_until([&] {
    auto l = desktop->launcher();
    return !l.empty() && l.back() == std::tuple<std::string, gint64, bool>{uri, 1, true};
  }, 20s));
  ASSERT_TRUE(poll_until([&] { return desktop->item_property("XAyatanaLabel") == "\u25cf" "1"; }, 10s))
      << desktop->item_property("XAyatanaLabel").value_or("(none)");
  EXPECT_EQ(desktop->item_property("Title"), "Quarn: 1 needs you");
  ASSERT_TRUE(poll_until([&] {
    return desktop->menu_labels() == std::vector<std::string>{"Open Quarn", "-", "\u25cf proj", "-", "Quit Quarn"};
  }, 10s));

  // The session's notification, under Quarn's own name and desktop entry.
  Posted n;
  ASSERT_TRUE(poll_until([&] {
    for (const auto& p : desktop->posted())
      if (p.summary == "proj") n = p;
    return n.id != 0;
  }, 10s));
  EXPECT_EQ(n.body, "Waiting for your input");
  EXPECT_EQ(n.app_name, "dev.quarn.desktop");
  EXPECT_EQ(n.desktop_entry, "dev.quarn.desktop");
  EXPECT_NE(std::find(n.actions.begin(), n.actions.end(), "default"), n.actions.end());

  // Its click opens a window on the session: the window's page is the only
  // client of the daemon's port.
  EXPECT_FALSE(client_connected_to(port));
  desktop->click(n.id);
  ASSERT_TRUE(poll_until([&] { return client_connected_to(port); }, 30s, 10ms));

  // The menu item brings that window forward on the session.
  ASSERT_TRUE(desktop->click_menu("\u25cf proj"));

  // The daemon goes away: three failed attempts clear badge, text and menu.
  stop_daemons(home_, {});
  ASSERT_TRUE(poll_until([&] {
    auto l = desktop->launcher();
    return !l.empty() && l.back() == std::tuple<std::string, gint64, bool>{uri, 0, false};
  }, 20s));
  ASSERT_TRUE(poll_until([&] { return desktop->item_property("XAyatanaLabel") == ""; }, 10s));
  EXPECT_EQ(desktop->item_property("Title"), "Quarn");
  ASSERT_TRUE(poll_until([&] {
    return desktop->menu_labels() == std::vector<std::string>{"Open Quarn", "-", "Nothing needs you", "-", "Quit Quarn"};
  }, 10s));
}

}  // namespace
}  // namespace quarn::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quarn::testing::SignalsEnv);
  int rc = RUN_ALL_TESTS();
  // The web engine ran on the loop thread: its exit-time clean-up must not
  // run here, so the process ends without exit handlers.
  std::fflush(nullptr);
  _exit(rc);
}
