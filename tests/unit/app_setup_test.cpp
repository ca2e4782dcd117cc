// The set-up step and the handlers of the application, on the in-memory
// shell: what the first launch shows, when the application keeps running.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.hpp"
#include "shell/embedded.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/fake_daemon.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

using shell::testing::FakeShell;
using quarn::testing::FakeDaemon;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

TEST(Autostarted, OnlyTheExactArgument) {
  EXPECT_TRUE(autostarted({"--autostart"}));
  EXPECT_TRUE(autostarted({"-x", "--autostart"}));
  EXPECT_FALSE(autostarted({"--autostarted"}));
  EXPECT_FALSE(autostarted({"--autostart=1"}));
  EXPECT_FALSE(autostarted({}));
}

class Setup : public ::testing::Test {
 protected:
  Setup() : shell(*shell::Context::build(shell::embedded_files())) {
    manage_states(shell.builder());
    shell.builder()
        .on_window_event(on_window_event)
        .invoke_handler(handle_command)
        .single_instance(on_second_instance);
  }
  Status start(std::vector<std::string> args, LaunchInputs inputs = {}) {
    shell.builder().setup([inputs](const shell::App& app) { return setup(app, inputs); });
    return shell.start(std::move(args), on_run_event);
  }
  // The first window is built once the daemon ping (on a worker) answered;
  // the in-memory window records its address just after it is made.
  bool windows_reach(std::size_t n) {
    return quarn::testing::poll_until(
        [&] {
          if (shell.app().windows().size() != n) return false;
          auto recorded = shell.windows();
          return recorded.size() == n &&
                 std::all_of(recorded.begin(), recorded.end(), [](const auto& w) { return !w.url.empty(); });
        },
        std::chrono::seconds(5));
  }
  TempDir home;
  ScopedEnv quarn_home{"QUARN_HOME", home.path().string()};  // no daemon answers here
  FakeShell shell;
};

TEST_F(Setup, NormalLaunchShowsTheOfflinePageAndTheMenuBarItem) {
  ASSERT_TRUE(start({}));
  EXPECT_TRUE(MAIN_THREAD.is_set());
  ASSERT_TRUE(windows_reach(1));
  auto windows = shell.windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_TRUE(w.label.starts_with("main-")) << w.label;
  EXPECT_EQ(w.url, "quarn://localhost/index.html");
  EXPECT_EQ(w.title, "Quarn");
  EXPECT_EQ(w.inner_size.width, 1280);
  EXPECT_EQ(w.inner_size.height, 820);
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(w.min_inner_size->width, 640);
  EXPECT_EQ(w.init_script, "window.__QUARN_TITLEBAR__ = 'native';");
  EXPECT_FALSE(w.inline_predictions);
  EXPECT_FALSE(w.writing_tools);

  auto tray = shell.tray("quarn");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quarn");
  EXPECT_FALSE(tray->title);
  EXPECT_TRUE(tray->icon_template);
  EXPECT_EQ(tray->icon_png.substr(1, 3), "PNG");
  std::vector<std::string> texts;
  for (const auto& item : tray->menu) texts.push_back(item.predefined ? "-" : item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Open Quarn", "-", "Nothing needs you", "-", "Quit Quarn"}));
  EXPECT_FALSE(tray->menu[2].enabled);
}

TEST_F(Setup, AutostartOpensNoWindow) {
  ASSERT_TRUE(start({"--autostart"}));
  EXPECT_TRUE(shell.windows().empty());
  EXPECT_TRUE(shell.tray("quarn"));
}

TEST_F(Setup, AutostartWithAHomeProblemOpensAWindow) {
  LaunchInputs inputs;
  inputs.home_problem = "the home could not be moved";
  ASSERT_TRUE(start({"--autostart"}, inputs));
  EXPECT_TRUE(windows_reach(1));
}

TEST_F(Setup, ClosingTheLastWindowKeepsRunningAndQuitEnds) {
  ASSERT_TRUE(start({}));
  ASSERT_TRUE(windows_reach(1));
  std::string first = shell.app().windows().at(0).label();
  shell.close_button(first);
  EXPECT_TRUE(shell.running());
  // A second launch brings a window back, with the next number.
  shell.second_launch({"--ignored"}, "/");
  ASSERT_TRUE(quarn::testing::poll_until([&] { return shell.app().windows().size() == 1; },
                                         std::chrono::seconds(5)));
  EXPECT_EQ(shell.app().windows()[0].label(), "main-" + std::to_string(std::stoi(first.substr(5)) + 1));
  // Reopen with a visible window does nothing more.
  shell.reopen();
  shell.settle();
  EXPECT_EQ(shell.app().windows().size(), 1u);
  shell.tray_click("quarn", "tray:quit");
  EXPECT_EQ(shell.wait_exit(), 0);
}

// Every command of the daemon's pages is the handler's; from the offline
// page each is refused by its guard, and the offline page's own commands work.
TEST_F(Setup, DaemonCommandsAreRefusedFromTheOfflinePage) {
  ASSERT_TRUE(start({}));
  ASSERT_TRUE(windows_reach(1));
  std::string label = shell.app().windows().at(0).label();
  auto status = shell.invoke(label, "daemon_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, false);
  EXPECT_EQ(shell.invoke(label, "sign_in").error(), shell::refused_text("sign_in"));
  for (const char* name : {"update_status", "install_update", "install_count_get", "install_count_set",
                           "login_item_enabled", "set_login_item"}) {
    auto answer = std::make_shared<std::optional<Result<shell::json>>>();
    shell::Invocation call;
    call.command = name;
    call.args = shell::json::object();
    call.window = shell.app().windows().at(0);
    call.respond = shell::Responder([answer](Result<shell::json> r) { *answer = std::move(r); });
    EXPECT_TRUE(handle_command(shell.app(), call)) << name;
    ASSERT_TRUE(quarn::testing::poll_until([&] { return answer->has_value(); }, std::chrono::seconds(5))) << name;
    ASSERT_FALSE(answer->value()) << name;
    EXPECT_EQ(answer->value().error(), "not allowed from this page") << name;
  }
}

// The set-up step subscribes to the home's daemon; its "ready" opens that
// port's origin to the daemon's commands, and to nothing else.
TEST_F(Setup, TheEventLinkGrantsTheReadyPort) {
  FakeDaemon daemon(home.path() / "daemon.sock",
                    testing::fake::events({R"({"t":"ready","port":4321})"}, true));
  ASSERT_TRUE(start({"--autostart"}));
  auto app = shell.app();
  auto has_grant = [&] {
    for (const auto& c : app.capabilities())
      if (c.identifier == "daemon-4321") return true;
    return false;
  };
  ASSERT_TRUE(testing::poll_until(has_grant, std::chrono::seconds(10)));
  EXPECT_TRUE(app.allows("sign_in", "http://127.0.0.1:4321/s/abc", "main-1"));
  EXPECT_FALSE(app.allows("start_daemon", "http://127.0.0.1:4321/", "main-1"));
  EXPECT_FALSE(app.allows("sign_in", "http://127.0.0.1:4322/", "main-1"));
  int grants = 0;
  for (const auto& c : app.capabilities()) grants += c.identifier == "daemon-4321";
  EXPECT_EQ(grants, 1);
}

}  // namespace
}  // namespace quarn
