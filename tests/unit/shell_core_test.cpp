// The portable shell through the in-memory backend: the command bridge,
// state records, windows, run events and the plug-ins' plain-file parts.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>

#include "shell/autostart.hpp"
#include "shell/single_instance.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/support.hpp"

namespace quarn::shell {
namespace {

using testing::FakeShell;
using quarn::testing::TempDir;
using quarn::testing::ScopedEnv;

// Only the label and URL are filled in; every other window setting keeps its default.
WindowSettings window_on(std::string label, std::string url) {
  WindowSettings s;
  s.label = std::move(label);
  s.url = std::move(url);
  return s;
}

// A handler that answers every command with its name and arguments, some
// directly and some from a worker; "unknown" is not one of its commands.
bool echo_handler(const App& app, const Invocation& inv) {
  // Declining leaves the bridge to report an unknown command.
  if (inv.command == "unknown") return false;
  // Keeps the call but never resolves or rejects it.
  if (inv.command == "forget") return true;  // never answers
  if (inv.command == "fails") {
    inv.respond.reject("it failed");
    return true;
  }
  // Every other command is answered later from a worker with the command, window label, arguments
  // and calling page. The worker gets its own copy of the invocation.
  app.spawn([inv] {
    inv.respond.resolve(
        {{"command", inv.command}, {"window", inv.window.label()}, {"args", inv.args}, {"page", inv.page}});
  });
  return true;
}

class ShellCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers echo_handler and a setup that opens window "main-1" on local_url. A setup error
    // makes start fail. Tests may add more builder settings before calling start.
    shell.builder().invoke_handler(echo_handler).setup([this](const App& app) -> Status {
      auto w = app.build_window(window_on("main-1", local_url()));
      if (!w) return fail(w.error());
      setup_ran = true;
      return {};
    });
  }
  FakeShell shell;
  bool setup_ran = false;
};

TEST_F(ShellCore, BridgeChecksTheCallingPageFirst) {
  // daemon_status is allowed from the local page and reaches the handler with its arguments.
  ASSERT_TRUE(shell.start());
  EXPECT_TRUE(setup_ran);
  auto ok = shell.invoke("main-1", "daemon_status", {{"x", 1}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["window"], "main-1");
  EXPECT_EQ((*ok)["args"]["x"], 1);

  // sign_in is refused from the local page before the handler runs.
  auto refused = shell.invoke("main-1", "sign_in");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refused_text("sign_in"));

  // The daemon page gets its commands only once its port is granted.
  shell.on_main([&] { (void)shell.app().window("main-1")->navigate("http://127.0.0.1:4000/"); });
  EXPECT_FALSE(shell.invoke("main-1", "sign_in"));
  Capability grant{"daemon-4000", false, {"http://127.0.0.1:4000"}, {"*"}, {"allow-sign-in"}};
  ASSERT_TRUE(shell.app().add_capability(grant));
  auto granted = shell.invoke("main-1", "sign_in");
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ((*granted)["page"], "http://127.0.0.1:4000/") << "the handler learns the calling page";
  EXPECT_FALSE(shell.invoke("main-1", "daemon_status")) << "offline commands stay refused";

  // Shell texts for the other failures.
  shell.on_main([&] { (void)shell.app().window("main-1")->navigate(local_url()); });
  // The arguments must be an object; an array is refused with the shell's own text.
  EXPECT_EQ(shell.invoke("main-1", "connect", json::array()).error(),
            "invalid arguments for command connect: expected an object");
  // "fails" is not allowed from this page, so the refusal text comes back, not the handler's "it
  // failed".
  EXPECT_EQ(shell.invoke("main-1", "fails").error(), refused_text("fails"));
}

TEST(ShellBridge, UnhandledAndUnansweredCallsAreRejected) {
  // A context that allows the three special commands, so each handler outcome reaches the caller:
  // a decline, a call never answered, and a rejection with the handler's own message.
  auto ctx = testing::make_context({"unknown", "forget", "fails"},
                                   {"allow-unknown", "allow-forget", "allow-fails", kAllowStartDragging,
                                    kAllowToggleMaximize});
  FakeShell shell(ctx);
  shell.builder().invoke_handler(echo_handler).setup([](const App& app) -> Status {
    auto w = app.build_window(window_on("main-1", local_url()));
    if (!w) return fail(w.error());
    return {};
  });
  ASSERT_TRUE(shell.start());
  EXPECT_EQ(shell.invoke("main-1", "unknown").error(), unknown_command_text("unknown"));
  EXPECT_EQ(shell.invoke("main-1", "forget").error(), "the command produced no answer");
  EXPECT_EQ(shell.invoke("main-1", "fails").error(), "it failed");
  // The shell's own window permissions reach the window.
  EXPECT_TRUE(shell.invoke("main-1", kStartDraggingCommand));
  EXPECT_TRUE(shell.invoke("main-1", kToggleMaximizeCommand));
  EXPECT_EQ(shell.window("main-1")->drag_calls, 1);
  EXPECT_EQ(shell.window("main-1")->maximize_toggles, 1);
}

struct Counter {
  std::atomic<int> n{0};
  Counter() = default;
  // std::atomic cannot be moved, so this constructor copies the loaded count. That lets Counter{}
  // be handed to manage.
  Counter(Counter&& o) noexcept : n(o.n.load()) {}
};

TEST_F(ShellCore, StateRegistryAndQueriesFromOtherThreads) {
  shell.builder().manage(Counter{});
  ASSERT_TRUE(shell.start());
  App app = shell.app();
  // One registration per type: registering Counter again fails, and an unregistered type gives a
  // null pointer.
  EXPECT_FALSE(app.manage(Counter{})) << "a second registration is refused";
  EXPECT_EQ(app.try_state<std::string>(), nullptr);
  // From a worker thread, state, window lookups and url work, and on_main_thread is false. eval is
  // only queued.
  std::thread([app] {
    app.state<Counter>().n += 3;
    EXPECT_FALSE(app.on_main_thread());
    auto w = app.window("main-1");
    ASSERT_TRUE(w);
    auto url = w->url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, local_url());
    EXPECT_TRUE(w->eval("1+1"));
    EXPECT_FALSE(app.window("main-9"));
  }).join();
  EXPECT_EQ(app.state<Counter>().n, 3);
  // Runs the queued main-thread work, so the fake window has recorded the eval.
  shell.settle();
  EXPECT_EQ(shell.window("main-1")->evals, std::vector<std::string>{"1+1"});
}

TEST_F(ShellCore, HooksSeeNavigationsLoadsAndNewWindows) {
  std::vector<std::string> loads, asked, new_windows;
  ASSERT_TRUE(shell.start());
  shell.on_main([&] {
    auto s = window_on("main-2", "http://127.0.0.1:4000/");
    s.on_page_load = [&](const Window&, const std::string& url) { loads.push_back(url); };
    // on_navigation sees the first load with by_app set and each later one with user_action.
    // Returning Browser opens the URL outside and keeps the page, Block drops it, and Stay loads
    // it.
    s.on_navigation = [&](const Navigation& nav) {
      const std::string& url = nav.url;
      asked.push_back(url + (nav.by_app ? " app" : "") + (nav.user_action ? " user" : ""));
      if (url.starts_with("https:")) return NavDecision::Browser;
      if (url.starts_with("file:")) return NavDecision::Block;
      return NavDecision::Stay;
    };
    s.on_new_window = [&](const Navigation& nav) { new_windows.push_back(nav.url); };
    ASSERT_TRUE(shell.app().build_window(s));
  });
  EXPECT_EQ(shell.user_navigate("main-2", "https://example.com/"), NavDecision::Browser);
  EXPECT_EQ(shell.user_navigate("main-2", "file:///etc/passwd"), NavDecision::Block);
  EXPECT_EQ(shell.user_navigate("main-2", "http://127.0.0.1:4000/s/a"), NavDecision::Stay);
  shell.new_window_request("main-2", "https://example.org/");
  shell.settle();
  // Only the Stay navigation changed the page, and only that load and the first one reached
  // on_page_load.
  EXPECT_EQ(shell.window("main-2")->url, "http://127.0.0.1:4000/s/a");
  EXPECT_EQ(loads, (std::vector<std::string>{"http://127.0.0.1:4000/", "http://127.0.0.1:4000/s/a"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"http://127.0.0.1:4000/ app", "https://example.com/ user",
                                             "file:///etc/passwd user", "http://127.0.0.1:4000/s/a user"}));
  EXPECT_EQ(shell.opened_externally(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.org/"});
  // A new-window request goes to on_new_window and opens no window, so there are still two.
  EXPECT_EQ(shell.app().windows().size(), 2u);
}

TEST_F(ShellCore, LastWindowClosingAsksToExitAndAnExitCodeEndsTheLoop) {
  std::vector<std::string> seen;
  std::vector<WindowEventKind> events;
  shell.builder().on_window_event([&](const Window& w, const WindowEvent& e) {
    if (w.label() == "main-1") events.push_back(e.kind);
  });
  // Reopen reports whether a window is visible. Closing the last window sends an exit request
  // without a code, which this handler prevents. app.exit(3) sends code 3, which is let through
  // and ends the loop.
  ASSERT_TRUE(shell.start({}, [&](const App&, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::Reopen) {
      seen.push_back(ev.has_visible_windows ? "reopen-visible" : "reopen-none");
      return;
    }
    seen.push_back(ev.code ? "exit-" + std::to_string(*ev.code) : "exit");
    if (!ev.code) ev.prevent_exit();
  }));
  shell.focus("main-1", true);
  shell.resize("main-1", {700, 500});
  shell.reopen();
  shell.close_button("main-1");
  EXPECT_TRUE(shell.running()) << "closing the last window does not end the application";
  EXPECT_TRUE(shell.app().windows().empty());
  shell.reopen();
  shell.app().exit(3);
  EXPECT_EQ(shell.wait_exit(), 3);
  // Before the close a window was visible; after it none was.
  EXPECT_EQ(seen, (std::vector<std::string>{"reopen-visible", "exit", "reopen-none", "exit-3"}));
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::Focused, WindowEventKind::Resized,
                                                  WindowEventKind::CloseRequested,
                                                  WindowEventKind::Destroyed}));
  // Once the loop has ended, work can no longer be posted to the main thread.
  EXPECT_FALSE(shell.app().post_main([] {})) << "posting after the loop ended fails";
}

TEST_F(ShellCore, NotificationsWaitForTheAnswer) {
  ASSERT_TRUE(shell.start());
  App app = shell.app();
  // Only the first sender is kept; the second call does not replace it.
  app.set_notification_sender("com.example.first");
  app.set_notification_sender("com.example.second");
  std::optional<Result<NotifyAnswer>> answer;
  // notify blocks until the notification is answered, so it runs on a worker. The test then polls
  // up to five seconds for the post.
  std::thread t([&] { answer = app.notify({"Title", "Body", true, ""}); });
  ASSERT_TRUE(quarn::testing::poll_until([&] { return shell.notifications().size() == 1; },
                                         std::chrono::seconds(5)));
  EXPECT_EQ(shell.notifications()[0].sender, "com.example.first");
  shell.answer_notification(0, NotifyAnswer::Clicked);
  t.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, NotifyAnswer::Clicked);
  // On the main thread notify fails at once instead of blocking the loop.
  shell.on_main([&] { EXPECT_FALSE(app.notify({"T", "B", true, ""})) << "never waits on the main thread"; });
}

// Problem texts carry paths as raw bytes; the notification service takes
// UTF-8 only and drops anything else whole.
TEST_F(ShellCore, NotificationTextsLeaveAsUtf8) {
  ASSERT_TRUE(shell.start());
  App app = shell.app();
  // Holds two stray bytes and a lead byte followed by a plain letter.
  const std::string path = "/home/\xff\xfeu/Downloads/Qu\xc3" "arn.app";
  ASSERT_TRUE(app.notify({"Quarn couldn't start \xe2\x82", "Your Corvel sessions are in " + path + ".", false, ""}));
  ASSERT_TRUE(app.notify({"Quarn is installed twice", "caf\xc3\xa9 \xf0\x9f\x98\x80", false, ""}));
  auto posted = shell.notifications();
  ASSERT_EQ(posted.size(), 2u);
  // The character cut short at the end of the title becomes one replacement character. In the body
  // each stray byte becomes one, and the broken lead byte one more.
  EXPECT_EQ(posted[0].notification.title, "Quarn couldn't start \uFFFD");
  EXPECT_EQ(posted[0].notification.body, "Your Corvel sessions are in /home/\uFFFD\uFFFDu/Downloads/Qu\uFFFDarn.app.");
  // Valid text is left as it is.
  EXPECT_EQ(posted[1].notification.body, "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST_F(ShellCore, FolderChooserMenusTrayBadgeDragAndSecondLaunch) {
  std::vector<std::string> menu_clicks, tray_clicks;
  std::vector<std::vector<std::string>> launches;
  shell.builder()
      .menu([](const App&) -> Result<Menu> {
        return Menu{{{"File", {MenuItem::item("app:new-window", "New Window", "CmdOrCtrl+N")}}}};
      })
      .on_menu_event([&](const App&, const std::string& id) { menu_clicks.push_back(id); })
      .single_instance([&](const App&, const std::vector<std::string>& args, const std::string& cwd) {
        auto v = args;
        v.push_back(cwd);
        launches.push_back(v);
      });
  ASSERT_TRUE(shell.start());
  App app = shell.app();
  EXPECT_EQ(shell.menu()->submenus.at(0).items.at(0).id, "app:new-window");

  // Starts non-empty, so the callback's nullopt visibly clears it.
  std::optional<std::filesystem::path> picked = std::filesystem::path("/nowhere");
  shell.on_main([&] {
    // The chooser runs on the main thread and records the label of its parent window.
    app.pick_folder(app.window("main-1"), {"Choose a project folder", "Add Project", "/tmp", true},
                    [&](std::optional<std::filesystem::path> p) { picked = p; });
  });
  ASSERT_EQ(shell.folder_requests().size(), 1u);
  EXPECT_EQ(shell.folder_requests()[0].parent_label, "main-1");
  shell.answer_folder(0, std::nullopt);
  EXPECT_FALSE(picked);

  shell.on_main([&] {
    TraySettings t;
    t.id = "quarn";
    t.tooltip = "Quarn";
    t.menu = {MenuItem::item("tray:none", "Nothing needs you", "", false)};
    t.on_menu_event = [&](const App&, const std::string& id) { tray_clicks.push_back(id); };
    ASSERT_TRUE(app.build_tray(t));
    // A second tray with the same identifier is refused.
    EXPECT_FALSE(app.build_tray(t)) << "one item per identifier";
  });
  ASSERT_TRUE(app.tray("quarn"));
  EXPECT_FALSE(app.tray("other"));
  EXPECT_TRUE(app.tray("quarn")->set_title("▸2 ●1"));
  // A badge set and then cleared are both recorded, in order, once settle has run.
  app.set_badge("3");
  app.set_badge(std::nullopt);
  shell.settle();
  EXPECT_EQ(shell.tray("quarn")->title, "▸2 ●1");
  EXPECT_EQ(shell.badges(), (std::vector<std::optional<std::string>>{"3", std::nullopt}));

  shell.menu_click("app:new-window");
  // "tray:open" is not in the tray menu, yet the click reaches on_menu_event with that id.
  shell.tray_click("quarn", "tray:open");
  EXPECT_EQ(menu_clicks, std::vector<std::string>{"app:new-window"});
  EXPECT_EQ(tray_clicks, std::vector<std::string>{"tray:open"});

  shell.drag_over({"/a", "/b c"});
  EXPECT_EQ(app.drag_paths(), (std::vector<std::string>{"/a", "/b c"}));
  // A second launch hands its arguments and working directory to the single_instance callback.
  shell.second_launch({"--x"}, "/home");
  EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{{"--x", "/home"}}));
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  // The first acquire under a private runtime directory becomes the owner.
  auto first = SingleInstance::acquire("dev.quarn.test", {{"first"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, SingleInstance::Outcome::First);
  SingleInstance& owner = *first->second;
  std::optional<Handover> got;
  // Polls the owner's descriptor for up to five seconds on its own thread, so the handover can be
  // read while the second acquire runs on this one.
  std::thread reader([&] {
    pollfd p{owner.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) got = owner.read_handover();
  });
  auto second = SingleInstance::acquire("dev.quarn.test", {{"--autostart", "x y"}, "/work dir"});
  reader.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(got);
  // Arguments with spaces and a working directory with a space survive the handover unchanged.
  EXPECT_EQ(got->args, (std::vector<std::string>{"--autostart", "x y"}));
  EXPECT_EQ(got->cwd, "/work dir");
}

TEST(Autostart, EntryWrittenAndRemoved) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  // The entry goes to autostart/quarn-desktop.desktop under XDG_CONFIG_HOME.
  XdgAutostart a("quarn-desktop", "Quarn", {"--autostart"});
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  auto text = quarn::testing::read_file(config / "autostart" / "quarn-desktop.desktop");
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The Exec line is the quoted path of the running program, read from /proc/self/exe, followed by
  // the arguments.
  EXPECT_NE(text.find("\nExec=" + desktop_exec_arg(exe) + " --autostart\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Quarn\n"), std::string::npos);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  // Disabling when no entry exists still succeeds.
  EXPECT_TRUE(a.disable()) << "disabling twice is fine";
}

// An entry the user turned off, in any of the ways desktops write it.
TEST(Autostart, EntriesTurnedOff) {
  // In these cases an entry is off when Hidden is true, or X-GNOME-Autostart-enabled is false or
  // 0. Spaces around the key or "=" and CRLF line ends are tolerated, and lines before any group
  // header count. Comments, keys that only contain the name, and keys in another group do not, and
  // empty text is on.
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\r\nHidden=true\r\n", false},
      {"[Desktop Entry]\n  Hidden =true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"Hidden=true\n", false},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Entry]\nX-Hidden=true\nNoHidden=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action off]\nHidden=true\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_enabled(c.text), c.on) << c.text;

  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  XdgAutostart a("quarn-desktop", "Quarn", {"--autostart"});
  std::filesystem::create_directories(config / "autostart");
  // The same rules apply to the file on disk: a CRLF entry with the flag false reads as disabled.
  quarn::testing::write_file(config / "autostart" / "quarn-desktop.desktop",
                             "[Desktop Entry]\r\nExec=x\r\nX-GNOME-Autostart-enabled=false\r\n");
  EXPECT_EQ(a.is_enabled(), false);
}

TEST(Autostart, ExecArgumentsAreQuoted) {
  // Plain arguments pass unchanged. One containing a space, $, %, a double quote, or nothing at
  // all is wrapped in double quotes. % is doubled, and $ and " get a backslash that is itself
  // doubled, so /x/$HOME becomes "/x/\\$HOME".
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/opt/Quarn.app/Contents/MacOS/quarn-desktop", "/opt/Quarn.app/Contents/MacOS/quarn-desktop"},
      {"--autostart", "--autostart"},
      {"/home/a b/quarn", "\"/home/a b/quarn\""},
      {"/x/$HOME", "\"/x/\\\\$HOME\""},
      {"/x/50%", "\"/x/50%%\""},
      {"/x/a\"b", "\"/x/a\\\\\"b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.arg), c.want) << c.arg;
}

TEST(UriList, FilePathsOnly) {
  // Lines split on CRLF, and the last line needs no line end. Comments and blank lines are
  // skipped, and only file URIs with an empty host or localhost are kept, percent-decoded. A bad
  // escape or an encoded NUL drops the entry.
  auto got = paths_from_uri_list(
      "# comment\r\nfile:///home/me/a%20b\r\nfile://localhost/tmp/x\r\nhttp://example.com/\r\n"
      "file://otherhost/etc\r\nfile:///bad%zz\r\nfile:///nul%00\r\n\r\nfile:///last");
  EXPECT_EQ(got, (std::vector<std::string>{"/home/me/a b", "/tmp/x", "/last"}));
  EXPECT_TRUE(paths_from_uri_list("just text").empty());
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(Accelerator, Table) {
  auto a = parse_accelerator("CmdOrCtrl+Shift+W");
  ASSERT_TRUE(a);
  // CmdOrCtrl sets ctrl here.
  EXPECT_TRUE(a->ctrl && a->shift && !a->alt && !a->super);
  EXPECT_EQ(a->key, "W");
  // The "+" after the separator is the key itself.
  auto plus = parse_accelerator("Ctrl++");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->key, "+");
  // An unknown modifier, or nothing after the last separator, fails.
  EXPECT_FALSE(parse_accelerator("Hyper+X"));
  EXPECT_FALSE(parse_accelerator("Ctrl+"));
}

}  // namespace
}  // namespace quarn::shell
