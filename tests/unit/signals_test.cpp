// The desktop signals on the in-memory shell: the menu-bar item's texts and
// menus, the application menu, both menus' actions, the badge, session
// notifications and the sink's order of work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/app.hpp"
#include "desktop/app_sink.hpp"
#include "desktop/badge.hpp"
#include "desktop/desktop_entry.hpp"
#include "desktop/menu.hpp"
#include "desktop/notify.hpp"
#include "runtime.hpp"
#include "shell/embedded.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/fake_daemon.hpp"
#include "support/support.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_hooks.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using link::Summary;
using link::Waiting;
using shell::MenuItem;
using shell::NotifyAnswer;
using shell::Predefined;
using shell::testing::FakeShell;
using quarn::testing::poll_until;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// One line per item: "id|text|accelerator" ("!" before a disabled one), the
// predefined items by name, "-" for separators.
std::string flat(const MenuItem& item) {
  if (item.predefined) {
    static const char* names[] = {"About", "Services", "-",    "Hide",    "HideOthers", "ShowAll",
                                  "Quit",  "Undo",     "Redo", "Cut",     "Copy",       "Paste",
                                  "SelectAll", "Minimize", "Maximize", "BringAllToFront"};
    std::string s = names[static_cast<int>(*item.predefined)];
    if (!item.text.empty()) s += "(" + item.text + ")";
    return s;
  }
  std::string s = (item.enabled ? "" : "!") + item.id + "|" + item.text;
  if (!item.accelerator.empty()) s += "|" + item.accelerator;
  return s;
}
std::vector<std::string> flat(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(flat(i));
  return out;
}

Summary summary(std::uint32_t working, std::vector<Waiting> waiting) { return Summary{working, std::move(waiting)}; }

// The application with the window states, both menus' handlers and the
// menu-bar item, on an empty home (no daemon answers).
class Signals : public ::testing::Test {
 protected:
  Signals() : shell(*shell::Context::build(shell::embedded_files())) {
    reset();
    manage_states(shell.builder());
    shell.builder()
        .menu(menu::build)
        .on_menu_event(menu::on_event)
        .on_window_event(on_window_event)
        .setup([](const shell::App& app) { return tray::build(app); });
  }
  ~Signals() override { reset(); }
  static void reset() {
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
    tray::reset_for_tests();
    set_update_hooks({});
    menu::set_command_runner(run_captured);
  }
  void start() { ASSERT_TRUE(shell.start({}, on_run_event)); }
  shell::testing::FakeTray item() { return *shell.tray(tray::ID); }
  // Waits for the number of windows; each one is built after a ping.
  bool windows_reach(std::size_t n) {
    return poll_until([&] { return shell.app().windows().size() == n; }, 5s);
  }
  std::vector<std::string> notification_titles() {
    std::vector<std::string> out;
    for (const auto& n : shell.notifications()) out.push_back(n.notification.title);
    return out;
  }

  TempDir home;
  ScopedEnv quarn_home{"QUARN_HOME", home.path().string()};
  FakeShell shell;
};

// ---------------------------------------------------------------------------
// The menu-bar item

enum class Place { None, Usable, Translocated };

TEST_F(Signals, MenuBarItemFollowsSummaryAndUpdate) {
  start();
  struct Case {
    const char* name;
    Summary summary;
    std::optional<std::string> version;
    Place bundle;
    std::optional<std::string> title;
    std::string tooltip;
    std::vector<std::string> menu;
  };
  const std::vector<std::string> idle = {"tray:open|Open Quarn", "-", "!tray:none|Nothing needs you", "-",
                                         "tray:quit|Quit Quarn"};
  const std::vector<Case> cases = {
      {"nothing", summary(0, {}), std::nullopt, Place::Usable, std::nullopt, "Quarn", idle},
      {"working only", summary(3, {}), std::nullopt, Place::Usable, "\u25b8" "3", "Quarn: 3 working", idle},
      {"waiting only", summary(0, {{"a", "api"}, {"b", "web"}}), std::nullopt, Place::Usable, "\u25cf" "2",
       "Quarn: 2 needs you",
       {"tray:open|Open Quarn", "-", "tray:session:a|\u25cf api", "tray:session:b|\u25cf web", "-",
        "tray:quit|Quit Quarn"}},
      {"both", summary(2, {{"s-1", "Fix the build"}}), std::nullopt, Place::Usable, "\u25b8" "2 \u25cf" "1",
       "Quarn: 2 working \u00b7 1 needs you",
       {"tray:open|Open Quarn", "-", "tray:session:s-1|\u25cf Fix the build", "-", "tray:quit|Quit Quarn"}},
      {"update from the bundle", summary(0, {}), "0.2.0", Place::Usable, std::nullopt, "Quarn",
       {"tray:update|Restart to Update to 0.2.0", "-", "tray:open|Open Quarn", "-", "!tray:none|Nothing needs you",
        "-", "tray:quit|Quit Quarn"}},
      {"update while translocated", summary(0, {}), "0.2.0", Place::Translocated, std::nullopt, "Quarn", idle},
      {"update without a bundle", summary(0, {}), "0.2.0", Place::None, std::nullopt, "Quarn", idle},
      {"update with sessions", summary(1, {{"x", "<b>markup</b> & \u200fmark"}}), "1.0.0", Place::Usable,
       "\u25b8" "1 \u25cf" "1", "Quarn: 1 working \u00b7 1 needs you",
       {"tray:update|Restart to Update to 1.0.0", "-", "tray:open|Open Quarn", "-",
        "tray:session:x|\u25cf <b>markup</b> & \u200fmark", "-", "tray:quit|Quit Quarn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.bundle != Place::None) BUNDLE.set(Bundle{"/opt/Quarn.app/Contents/Resources/runtime", c.bundle == Place::Translocated});
    shell.on_main([&] {
      tray::set_update(shell.app(), c.version);
      EXPECT_TRUE(tray::update(shell.app(), c.summary));
    });
    auto t = item();
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.tooltip, c.tooltip);
    EXPECT_EQ(flat(t.menu), c.menu);
    EXPECT_EQ(tray::last(), c.summary);
  }

  // `set_update` alone re-applies the latest summary, and none removes the
  // update item and its separator again.
  reset();
  BUNDLE.set(Bundle{"/opt/Quarn.app/Contents/Resources/runtime", false});
  shell.on_main([&] { (void)tray::update(shell.app(), summary(0, {{"a", "api"}})); });
  tray::set_update(shell.app(), "3.1.4");
  shell.settle();
  EXPECT_EQ(flat(item().menu)[0], "tray:update|Restart to Update to 3.1.4");
  EXPECT_EQ(flat(item().menu)[4], "tray:session:a|\u25cf api");
  EXPECT_EQ(tray::available(), "3.1.4");
  tray::set_update(shell.app(), std::nullopt);
  shell.settle();
  EXPECT_EQ(flat(item().menu), (std::vector<std::string>{"tray:open|Open Quarn", "-", "tray:session:a|\u25cf api",
                                                         "-", "tray:quit|Quit Quarn"}));
}

TEST_F(Signals, MenuBarItemAsBuilt) {
  start();
  auto t = item();
  EXPECT_TRUE(t.icon_template);
  EXPECT_TRUE(t.menu_on_left_click);
  EXPECT_EQ(t.tooltip, "Quarn");
  EXPECT_FALSE(t.title);
  EXPECT_EQ(t.icon_png, *shell.app().resource("icons/tray.png"));
  EXPECT_EQ(t.icon_png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // 44 x 44 in the header.
  EXPECT_EQ(t.icon_png.substr(16, 8), std::string("\0\0\0\x2c\0\0\0\x2c", 8));
  EXPECT_EQ(flat(t.menu), (std::vector<std::string>{"tray:open|Open Quarn", "-", "!tray:none|Nothing needs you",
                                                    "-", "tray:quit|Quit Quarn"}));
}

TEST_F(Signals, MenuBarActions) {
  std::atomic<int> installs{0};
  set_update_hooks({{}, [&](const shell::App&) { ++installs; }});
  start();
  // Nothing for the disabled item, a bare prefix or an unknown item.
  for (const char* id : {"tray:none", "tray:session:", "tray:other", "app:new-window"})
    shell.tray_click(tray::ID, id);
  // A session: no window yet, so one opens on the session's page.
  shell.tray_click(tray::ID, "tray:session:s_1");
  ASSERT_TRUE(windows_reach(1));
  auto label = shell.app().windows()[0].label();
  EXPECT_EQ(shell.app().state<windows::Places>().get(label), "/s/s_1");
  // An identifier that is not a session's does nothing.
  shell.tray_click(tray::ID, "tray:session:../x");
  // "Open Quarn" brings the window forward rather than opening another.
  shell.tray_click(tray::ID, "tray:open");
  shell.settle();
  EXPECT_EQ(shell.app().windows().size(), 1u);
  EXPECT_GE(shell.window(label)->focus_calls, 1);
  // A second session click selects it in the existing window.
  shell.tray_click(tray::ID, "tray:session:s_2");
  shell.settle();
  auto evals = shell.window(label)->evals;
  ASSERT_FALSE(evals.empty());
  EXPECT_EQ(evals.back(), "window.__quarn && window.__quarn.select(\"s_2\")");
  EXPECT_EQ(shell.app().windows().size(), 1u);
  // The update item starts the install on a worker.
  shell.tray_click(tray::ID, "tray:update");
  EXPECT_TRUE(poll_until([&] { return installs == 1; }, 5s));
  // "Quit Quarn" ends the loop with 0.
  shell.tray_click(tray::ID, "tray:quit");
  EXPECT_EQ(shell.wait_exit(), 0);
}

// ---------------------------------------------------------------------------
// The application menu

TEST_F(Signals, ApplicationMenuByBundleAndVersion) {
  const std::vector<std::string> rest = {"Services", "-", "Hide", "HideOthers", "ShowAll", "-", "Quit"};
  auto quarn_menu = [&](std::vector<std::string> head) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  struct Case {
    const char* name;
    Place bundle;
    std::optional<std::string> version;
    std::vector<std::string> quarn;
  };
  const std::vector<Case> cases = {
      {"no bundle", Place::None, std::nullopt, quarn_menu({"About"})},
      {"no bundle, a version", Place::None, "0.3.0", quarn_menu({"About"})},
      {"translocated, a version", Place::Translocated, "0.3.0", quarn_menu({"About"})},
      {"bundle", Place::Usable, std::nullopt, quarn_menu({"About", "app:check-updates|Check for Updates\u2026", "-"})},
      {"bundle, a version", Place::Usable, "0.3.0",
       quarn_menu({"About", "app:check-updates|Check for Updates\u2026", "app:update|Restart to Update to 0.3.0", "-"})},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.bundle != Place::None) BUNDLE.set(Bundle{"/opt/Quarn.app/Contents/Resources/runtime", c.bundle == Place::Translocated});
    int sets = shell.menu_sets();
    // The version arrives through `set_update`, which refreshes the menu.
    tray::set_update(shell.app(), c.version);
    ASSERT_TRUE(poll_until([&] { return shell.menu_sets() > sets; }, 5s));
    shell.settle();
    auto m = *shell.menu();
    ASSERT_EQ(m.submenus.size(), 5u);
    EXPECT_EQ(m.submenus[0].title, "Quarn");
    EXPECT_EQ(flat(m.submenus[0].items), c.quarn);
    EXPECT_EQ(m.submenus[1].title, "File");
    EXPECT_EQ(flat(m.submenus[1].items),
              (std::vector<std::string>{"app:new-window|New Window|CmdOrCtrl+N", "-",
                                        "app:close-window|Close Window|CmdOrCtrl+Shift+W"}));
    EXPECT_EQ(m.submenus[2].title, "Edit");
    EXPECT_EQ(flat(m.submenus[2].items),
              (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "SelectAll"}));
    EXPECT_EQ(m.submenus[3].title, "Window");
    EXPECT_EQ(flat(m.submenus[3].items), (std::vector<std::string>{"Minimize", "Maximize(Zoom)", "-", "BringAllToFront"}));
    EXPECT_EQ(m.submenus[4].title, "Help");
    EXPECT_EQ(flat(m.submenus[4].items), (std::vector<std::string>{"app:install-command|Install `quarn` Command\u2026",
                                                                  "app:diagnostics|Quarn Diagnostics"}));
    // Both menus offer the same version.
    if (c.bundle == Place::Usable && c.version) {
      EXPECT_EQ(flat(item().menu)[0], "tray:update|Restart to Update to " + *c.version);
    }
  }
}

TEST_F(Signals, ApplicationMenuWindowActions) {
  start();
  // "Close Window" without a window does nothing.
  shell.menu_click("app:close-window");
  shell.menu_click("app:new-window");
  shell.menu_click("app:new-window");
  ASSERT_TRUE(windows_reach(2));
  auto ws = shell.app().windows();
  // The focused window closes, not the last focused one.
  shell.focus(ws[0].label(), true);
  shell.focus(ws[0].label(), false);
  shell.focus(ws[1].label(), true);
  shell.menu_click("app:close-window");
  ASSERT_TRUE(windows_reach(1));
  EXPECT_EQ(shell.app().windows()[0].label(), ws[0].label());
  // With none focused, the window `pick_window` chooses.
  shell.menu_click("app:close-window");
  ASSERT_TRUE(windows_reach(0));
  EXPECT_TRUE(shell.running()) << "closing the last window does not quit";
  // Tray items do nothing here.
  shell.menu_click("tray:open");
  shell.settle();
  EXPECT_EQ(shell.app().windows().size(), 0u);
}

TEST_F(Signals, ApplicationMenuUpdateItemsOnlyFromTheBundle) {
  std::atomic<int> checks{0}, installs{0};
  set_update_hooks({[&](const shell::App&) { ++checks; }, [&](const shell::App&) { ++installs; }});
  start();
  BUNDLE.set(Bundle{"/Volumes/Quarn/Quarn.app/Contents/Resources/runtime", true});
  shell.menu_click("app:check-updates");
  shell.menu_click("app:update");
  BUNDLE.reset_for_tests();
  BUNDLE.set(Bundle{"/opt/Quarn.app/Contents/Resources/runtime", false});
  // Each hook runs once: only for the usable bundle's clicks.
  shell.menu_click("app:check-updates");
  shell.menu_click("app:update");
  ASSERT_TRUE(poll_until([&] { return checks == 1 && installs == 1; }, 5s));
  shell.menu_click("app:check-updates");
  ASSERT_TRUE(poll_until([&] { return checks == 2; }, 5s));
  EXPECT_EQ(installs, 1);
}

TEST_F(Signals, InstallCommandWithoutARuntimePostsWhy) {
  std::atomic<int> runs{0};
  menu::set_command_runner([&](const std::vector<std::string>&) -> Result<CommandOutput> {
    ++runs;
    return CommandOutput{0, "", ""};
  });
  start();
  shell.menu_click("app:install-command");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1; }, 5s));
  auto n = shell.notifications()[0];
  EXPECT_EQ(n.notification.title, "Couldn't install the quarn command");
  EXPECT_EQ(n.notification.body,
            "This copy of Quarn has no bundled command. Move Quarn to Applications and open it again.");
  EXPECT_FALSE(n.notification.wait);
  EXPECT_EQ(runs, 0);
}

TEST_F(Signals, InstallCommandRunsThePromptAndReports) {
  std::mutex m;
  std::vector<std::string> argv;
  menu::set_command_runner([&](const std::vector<std::string>& a) -> Result<CommandOutput> {
    std::lock_guard g(m);
    argv = a;
    return CommandOutput{0, "", ""};
  });
  INSTALLED.set(Installed{"/opt/Quarn.app/Contents/Resources/runtime", home / "bin" / "quarn", "b1"});
  start();
  shell.menu_click("app:install-command");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1; }, 5s));
  EXPECT_EQ(shell.notifications()[0].notification.title, "The quarn command is installed");
  EXPECT_EQ(shell.notifications()[0].notification.body, "Open a new terminal and run quarn.");
  std::lock_guard g(m);
  EXPECT_EQ(argv, install_command_pkexec(home / "bin" / "quarn"));
}

// The outcomes of the prompt, run synchronously.
TEST(InstallCommand, Outcomes) {
  struct Case {
    const char* name;
    Result<CommandOutput> ran;
    std::vector<std::pair<std::string, std::string>> posted;
  };
  const std::string failed = "Couldn't install the quarn command";
  const std::vector<Case> cases = {
      {"installed", CommandOutput{0, "", ""}, {{"The quarn command is installed", "Open a new terminal and run quarn."}}},
      {"prompt dismissed", CommandOutput{126, "", "Error executing command as another user: Request dismissed\n"}, {}},
      {"failed", CommandOutput{1, "", "  ln: /usr/local/bin/quarn: Read-only file system\n"},
       {{failed, "ln: /usr/local/bin/quarn: Read-only file system"}}},
      {"not authorized", CommandOutput{127, "", "Error executing command as another user: Not authorized\n"},
       {{failed, "Error executing command as another user: Not authorized"}}},
      {"cannot start", fail("No such file or directory"), {{failed, "No such file or directory"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> posted;
    install_command({"/usr/bin/pkexec"}, [&](const std::vector<std::string>&) { return c.ran; },
                    [&](const std::string& t, const std::string& b) { posted.emplace_back(t, b); });
    EXPECT_EQ(posted, c.posted);
  }
}

// ---------------------------------------------------------------------------
// The sink: badge, menu-bar item, notifications, ports

TEST_F(Signals, SummariesSetBadgeAndItemAndOfflineClearsThem) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  sink->summary(summary(1, {{"a", "api"}, {"b", "web"}, {"c", "docs"}}));
  ASSERT_TRUE(poll_until([&] { return !shell.badges().empty() && shell.badges().back() == "3"; }, 5s));
  ASSERT_TRUE(poll_until([&] { return item().title == "\u25b8" "1 \u25cf" "3"; }, 5s));
  EXPECT_EQ(item().tooltip, "Quarn: 1 working \u00b7 3 needs you");
  sink->summary(summary(4, {}));
  ASSERT_TRUE(poll_until([&] { return item().title == "\u25b8" "4"; }, 5s));
  EXPECT_EQ(shell.badges().back(), std::nullopt) << "the working count is not on the badge";
  sink->summary(summary(0, {{"a", "api"}}));
  ASSERT_TRUE(poll_until([&] { return shell.badges().back() == "1"; }, 5s));
  sink->offline();
  ASSERT_TRUE(poll_until([&] { return shell.badges().back() == std::nullopt && !item().title; }, 5s));
  EXPECT_EQ(item().tooltip, "Quarn");
  EXPECT_EQ(flat(item().menu)[2], "!tray:none|Nothing needs you");
  EXPECT_EQ(tray::last(), Summary{});
}

// Summaries faster than the main thread: the item ends on the last one and
// the main thread applied far fewer than were sent.
TEST_F(Signals, SummaryBurstEndsOnTheLast) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  int applied_before = static_cast<int>(shell.badges().size());
  // Hold the main thread so that every summary below arrives while one
  // application is still queued.
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(shell.app().post_main([held] { held.wait(); }));
  for (std::uint32_t i = 1; i <= 10000; ++i) sink->summary(summary(i, {{"s" + std::to_string(i % 7), "x"}}));
  release.set_value();
  ASSERT_TRUE(poll_until([&] { return item().title == "\u25b8" "10000 \u25cf" "1"; }, 5s));
  shell.settle();
  EXPECT_EQ(static_cast<int>(shell.badges().size()) - applied_before, 1);
  EXPECT_EQ(tray::last().working, 10000u);
}

TEST(Badge, SetOffTheMainThreadIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeShell s;
        (void)s.start();
        badge::set(s.app(), "1");
      },
      "run_on_main_thread runs on the main thread");
}

TEST_F(Signals, NotifyWhileAWindowHasFocusPostsNothing) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  shell.menu_click("app:new-window");
  ASSERT_TRUE(windows_reach(1));
  auto label = shell.app().windows()[0].label();
  shell.focus(label, true);
  sink->notify("s1", "while focused", "body");
  shell.focus(label, false);
  sink->notify("s2", "unfocused", "body");
  ASSERT_TRUE(poll_until([&] { return !shell.notifications().empty(); }, 5s));
  shell.settle();
  EXPECT_EQ(notification_titles(), std::vector<std::string>{"unfocused"});
  shell.answer_notification(0, NotifyAnswer::Closed);
  EXPECT_TRUE(poll_until([] { return notify::WAITING == 0; }, 5s));
}

// What a launcher, the tray host or the notification service sends with a
// request to bring Quarn forward reaches the window it brings forward (or
// the window it opens), once: a later request without one presents plainly.
TEST_F(Signals, RequestsToComeForwardCarryTheirActivation) {
  shell.builder().single_instance(on_second_instance);
  start();
  // No window yet: a second launch opens one, for the launcher's identity.
  shell.second_launch({}, "/", shell::Activation{"launcher-7_TIME4242", 0});
  ASSERT_TRUE(windows_reach(1));
  const auto label = shell.app().windows()[0].label();
  ASSERT_TRUE(poll_until([&] { return shell.window(label) && !shell.window(label)->url.empty(); }, 5s));
  EXPECT_EQ(shell.window(label)->created_with, "launcher-7_TIME4242");

  auto last_focus = [&] {
    shell.settle();
    auto w = shell.window(label);
    return w && !w->focused_with.empty() ? std::optional<std::string>(w->focused_with.back()) : std::nullopt;
  };
  auto focus_calls = [&] { return shell.window(label)->focus_calls; };

  int before = focus_calls();
  shell.second_launch({}, "/", shell::Activation{"launcher-8_TIME5000", 0});
  ASSERT_TRUE(poll_until([&] { return focus_calls() > before; }, 5s));
  EXPECT_EQ(last_focus(), "launcher-8_TIME5000");

  before = focus_calls();
  shell.tray_click(tray::ID, "tray:open", shell::Activation{{}, 123456});
  ASSERT_TRUE(poll_until([&] { return focus_calls() > before; }, 5s));
  EXPECT_EQ(last_focus(), "_TIME123456");

  auto sink = std::make_shared<AppSink>(shell.app());
  sink->notify("s_1", "needs you", "");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1; }, 5s));
  before = focus_calls();
  shell.answer_notification(0, NotifyAnswer::Clicked, shell::Activation{"service-token", 0});
  ASSERT_TRUE(poll_until([&] { return focus_calls() > before; }, 5s));
  EXPECT_EQ(last_focus(), "service-token");
  EXPECT_TRUE(poll_until([] { return notify::WAITING == 0; }, 5s));

  // Used once: a plain request presents without one; so does a second
  // launch whose launcher gave an identity that cannot be one.
  for (auto activation : {std::optional<shell::Activation>(), std::optional(shell::Activation{"with space", 0})}) {
    before = focus_calls();
    shell.second_launch({}, "/", activation);
    ASSERT_TRUE(poll_until([&] { return focus_calls() > before; }, 5s));
    EXPECT_EQ(last_focus(), "");
  }
}

TEST_F(Signals, SessionNotificationClickShowsTheSession) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  sink->notify("s_9", "Claude needs you", "<i>Approve</i> the plan?");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1; }, 5s));
  auto n = shell.notifications()[0];
  EXPECT_EQ(n.notification.title, "Claude needs you");
  EXPECT_EQ(n.notification.body, "<i>Approve</i> the plan?") << "bodies go to the shell as plain text";
  EXPECT_TRUE(n.notification.wait);
  // The test program is not in a bundle: its own name, no desktop entry.
  EXPECT_EQ(n.sender, notify::UNBUNDLED_SENDER);
  EXPECT_EQ(n.notification.desktop_entry, "");
  shell.answer_notification(0, NotifyAnswer::Clicked);
  ASSERT_TRUE(windows_reach(1));
  EXPECT_EQ(shell.app().state<windows::Places>().get(shell.app().windows()[0].label()), "/s/s_9");
  EXPECT_TRUE(poll_until([] { return notify::WAITING == 0; }, 5s));
  // Closing or ignoring a notification does nothing.
  // (a click would have posted its work before the place was freed).
  const auto label = shell.app().windows()[0].label();
  shell.settle();
  const auto evals = shell.window(label)->evals;
  const auto focus_calls = shell.window(label)->focus_calls;
  sink->notify("s_8", "second", "");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 2; }, 5s));
  shell.answer_notification(1, NotifyAnswer::Closed);
  EXPECT_TRUE(poll_until([] { return notify::WAITING == 0; }, 5s));
  shell.settle();
  EXPECT_EQ(shell.window(label)->evals, evals);
  EXPECT_EQ(shell.window(label)->focus_calls, focus_calls);
}

TEST_F(Signals, SeventeenthWaitingNotificationIsShownAndItsClickDoesNothing) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  for (int i = 0; i < 17; ++i) sink->notify("s" + std::to_string(i), "t" + std::to_string(i), "");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 17; }, 5s));
  EXPECT_EQ(notify::WAITING, 16u);
  auto all = shell.notifications();
  std::vector<std::size_t> waiting, not_waiting;
  for (std::size_t i = 0; i < all.size(); ++i) (all[i].notification.wait ? waiting : not_waiting).push_back(i);
  ASSERT_EQ(waiting.size(), 16u);
  ASSERT_EQ(not_waiting.size(), 1u);
  shell.answer_notification(not_waiting[0], NotifyAnswer::Clicked);
  // A click on a waiting one does open the session: afterwards only that
  // window exists, and the seventeenth one's click opened nothing.
  shell.answer_notification(waiting[0], NotifyAnswer::Clicked);
  ASSERT_TRUE(windows_reach(1));
  std::string sid = "s" + all[waiting[0]].notification.title.substr(1);
  EXPECT_EQ(shell.app().state<windows::Places>().get(shell.app().windows()[0].label()), "/s/" + sid);
  // Every place is free again once the others are answered.
  for (std::size_t i = 1; i < waiting.size(); ++i) shell.answer_notification(waiting[i], NotifyAnswer::Closed);
  EXPECT_TRUE(poll_until([] { return notify::WAITING == 0; }, 5s));
  shell.settle();
  EXPECT_EQ(shell.app().windows().size(), 1u);
}

// The threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Signals, ABurstOfNotificationsHasOneWorkerAndKeepsTheWaitingLimit) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  // The worker exists once the first notification is shown.
  notify::post_app(shell.app(), "first", "");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1; }, 5s));
  const std::size_t before = thread_count();

  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) sink->notify("s" + std::to_string(i), "t" + std::to_string(i), "");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1 + kBurst; }, 10s));
  // Sixteen wait for an answer, and not one thread waits with them.
  EXPECT_EQ(notify::WAITING, 16u);
  EXPECT_LE(thread_count(), before);
  auto all = shell.notifications();
  std::vector<std::size_t> waiting;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].notification.wait) waiting.push_back(i);
    // Shown in the order they came.
    EXPECT_EQ(all[i].notification.title, "t" + std::to_string(i - 1));
  }
  ASSERT_EQ(waiting.size(), 16u);
  // A click on a waiting one still shows its session; every answer frees
  // its place.
  shell.answer_notification(waiting[3], NotifyAnswer::Clicked);
  ASSERT_TRUE(windows_reach(1));
  EXPECT_EQ(shell.app().state<windows::Places>().get(shell.app().windows()[0].label()), "/s/s3");
  for (std::size_t i : waiting) shell.answer_notification(i, NotifyAnswer::Closed);
  EXPECT_TRUE(poll_until([] { return notify::WAITING == 0; }, 5s));
}

TEST_F(Signals, ApplicationNotificationsWaitForNothing) {
  start();
  notify::post_app(shell.app(), "Quarn couldn't start", "");
  ASSERT_TRUE(poll_until([&] { return shell.notifications().size() == 1; }, 5s));
  auto n = shell.notifications()[0];
  EXPECT_EQ(n.notification.title, "Quarn couldn't start");
  EXPECT_EQ(n.notification.body, "");
  EXPECT_FALSE(n.notification.wait);
  EXPECT_EQ(notify::WAITING, 0u);
}

TEST_F(Signals, SecondReadyGrantsTheNewPortBeforeWindowsMove) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  std::string label = windows::next_label();
  shell.on_main([&] {
    ASSERT_TRUE(windows::grant_origin(shell.app(), 41001));
    ASSERT_TRUE(windows::open_window(shell.app(), label, "http://127.0.0.1:41001/s/a?x=1#f"));
  });
  sink->up(41002);
  // The move passes the navigation policy only for a granted, live port: a
  // window moved before the grant would have been blocked where it was.
  ASSERT_TRUE(poll_until([&] { return shell.window(label)->url == "http://127.0.0.1:41002/s/a?x=1#f"; }, 5s));
  EXPECT_TRUE(shell.app().allows("sign_in", "http://127.0.0.1:41002/", label));
  auto navs = shell.window(label)->navigations;
  EXPECT_EQ(navs, (std::vector<std::string>{"http://127.0.0.1:41001/s/a?x=1#f", "http://127.0.0.1:41002/s/a?x=1#f"}));
}

// ---------------------------------------------------------------------------
// Sender identity and the desktop entry

// The live port ends with the daemon's link, at once, not three attempts
// later: a long pause between attempts keeps the third one far away.
TEST_F(Signals, LiveEndsAtTheFirstFailedReadOfTheLink) {
  start();
  auto sink = std::make_shared<AppSink>(shell.app());
  auto& live = shell.app().state<windows::Live>();
  struct Case {
    const char* what;
    std::optional<std::uint16_t> made_live_meanwhile;  // by a window opening
    std::optional<std::uint16_t> after;
  };
  const Case cases[] = {
      {"the daemon ends", std::nullopt, std::nullopt},
      {"another port was made live meanwhile", 41702, 41702},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto daemon = std::make_unique<quarn::testing::FakeDaemon>(
        home / "daemon.sock", quarn::testing::fake::events({R"({"t":"ready","port":41701})"}, true));
    std::stop_source stop;
    std::thread link_thread([&] { link::run(*sink, home / "daemon.sock", 2000ms, 3600s, stop.get_token()); });
    ASSERT_TRUE(poll_until([&] { return live.get() == std::optional<std::uint16_t>(41701); }, 10s));
    if (c.made_live_meanwhile) {
      ASSERT_TRUE(windows::grant_origin(shell.app(), *c.made_live_meanwhile));
    }
    daemon.reset();  // the daemon ends: the link's read fails
    // The pause of an hour before the next attempt: only the first failed
    // read can have done it.
    EXPECT_TRUE(poll_until([&] { return live.get() == c.after; }, 5s));
    stop.request_stop();
    link_thread.join();
    live.set(std::nullopt);
  }
}

TEST(Sender, BundledOrNot) {
  using notify::Sender;
  EXPECT_EQ(notify::sender_for("dev.quarn.desktop", "/opt/Quarn.app/Contents/MacOS/quarn-desktop"),
            (Sender{"dev.quarn.desktop", "dev.quarn.desktop"}));
  EXPECT_EQ(notify::sender_for("dev.quarn.desktop", "/opt/Quarn.app/Contents/Resources/quarn-desktop"),
            (Sender{"quarn-desktop", ""}));
  EXPECT_EQ(notify::sender_for("dev.quarn.desktop", "/opt/Quarn.APP/Contents/MacOS/quarn-desktop"),
            (Sender{"quarn-desktop", ""}));
  EXPECT_EQ(notify::sender_for("dev.quarn.desktop", std::nullopt), (Sender{"quarn-desktop", ""}));
}

TEST(DesktopEntry, ExecArgument) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  const std::vector<Case> cases = {
      {"/opt/Quarn.app/Contents/MacOS/quarn-desktop", "\"/opt/Quarn.app/Contents/MacOS/quarn-desktop\""},
      {"/home/a b/Quarn.app/x", "\"/home/a b/Quarn.app/x\""},
      {"/h/O'Brien/$HOME/`x`/\"q\"/100%/a\\b",
       "\"/h/O'Brien/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"/100%%/a\\\\\\\\b\""},
      {"/h/new\nline", std::nullopt},
      {"/h/tab\there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry::exec_argument(c.path), c.exec) << c.path;
}

TEST(DesktopEntry, WritesEntryAndIconsWhole) {
  TempDir data;
  fs::path exe = "/opt/Quarn.app/Contents/MacOS/quarn-desktop";
  ASSERT_TRUE(desktop_entry::write(data.path(), "Quarn", "dev.quarn.desktop", exe, {{32, "png32"}, {128, "png128"}}));
  EXPECT_EQ(quarn::testing::read_file(data / "applications" / "dev.quarn.desktop.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quarn\nExec=\"/opt/Quarn.app/Contents/MacOS/quarn-desktop\"\n"
            "Icon=dev.quarn.desktop\nTerminal=false\nCategories=Development;\nStartupWMClass=dev.quarn.desktop\n");
  EXPECT_EQ(quarn::testing::read_file(data / "icons/hicolor/32x32/apps/dev.quarn.desktop.png"), "png32");
  EXPECT_EQ(quarn::testing::read_file(data / "icons/hicolor/128x128/apps/dev.quarn.desktop.png"), "png128");
  // A later launch from elsewhere replaces it; no temporary file stays.
  ASSERT_TRUE(desktop_entry::write(data.path(), "Quarn", "dev.quarn.desktop", "/srv/Quarn.app/Contents/MacOS/quarn-desktop",
                                   {{32, "new32"}}));
  EXPECT_NE(quarn::testing::read_file(data / "applications" / "dev.quarn.desktop.desktop")
                .find("Exec=\"/srv/Quarn.app/Contents/MacOS/quarn-desktop\"\n"),
            std::string::npos);
  EXPECT_EQ(quarn::testing::read_file(data / "icons/hicolor/32x32/apps/dev.quarn.desktop.png"), "new32");
  for (const auto& e : fs::recursive_directory_iterator(data.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  // A path that cannot be written in an Exec line writes nothing.
  TempDir other;
  EXPECT_FALSE(desktop_entry::write(other.path(), "Quarn", "dev.quarn.desktop", "/x\n/y", {{32, "p"}}));
  EXPECT_FALSE(fs::exists(other / "applications"));
}

}  // namespace
}  // namespace quarn
