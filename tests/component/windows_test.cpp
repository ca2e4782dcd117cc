// Windows and page commands of the application on the in-memory shell, with
// a fake daemon on the home's socket: opening and choosing windows, the held
// first window, the navigation hooks, the offline switch and retargeting, the
// full-screen mark, and the commands with their guards.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "desktop/app_sink.hpp"
#include "app/commands.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/fake_daemon.hpp"
#include "support/support.hpp"
#include "windows/fullscreen.hpp"
#include "windows/offline.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn::windows {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeConnection;
using quarn::testing::FakeDaemon;
using quarn::testing::poll_until;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using shell::json;
using shell::testing::FakeShell;

// A daemon on the home's socket that answers ping and mint-code with its
// current port (settable), and can hold its pings until released.
class Daemon {
 public:
  explicit Daemon(const std::filesystem::path& socket) : fake_(socket, script()) {}
  void set_port(std::uint16_t p) { port_ = p; }
  std::uint16_t port() const { return port_; }
  // Pings wait for `release` from now on.
  void gate() {
    std::lock_guard g(m_);
    gate_ = std::make_shared<std::promise<void>>();
    gate_future_ = gate_->get_future().share();
  }
  void release() {
    std::lock_guard g(m_);
    if (gate_) gate_->set_value();
    gate_.reset();
  }
  int mints() const { return mints_; }

 private:
  quarn::testing::Script script() {
    return [this](FakeConnection& c) {
      auto req = c.read_request();
      if (!req) return;
      if (req->find("mint-code") != std::string::npos) {
        int n = ++mints_;
        c.send(R"({"ok":true,"code":"code-)" + std::to_string(n) + R"(","port":)" +
               std::to_string(port_) + "}\n");
        return;
      }
      std::shared_future<void> wait;
      {
        std::lock_guard g(m_);
        if (gate_) wait = gate_future_;
      }
      if (wait.valid()) wait.wait_for(10s);
      c.send(R"({"ok":true,"port":)" + std::to_string(port_) + "}\n");
    };
  }
  std::atomic<std::uint16_t> port_{4100};
  std::atomic<int> mints_{0};
  std::mutex m_;
  std::shared_ptr<std::promise<void>> gate_;
  std::shared_future<void> gate_future_;
  FakeDaemon fake_;
};

class Windows : public ::testing::Test {
 protected:
  Windows() {
    quarn::manage_states(shell.builder());
    shell.builder().on_window_event(on_window_event).invoke_handler(handle_command).setup(
        [](const shell::App&) -> Status { return {}; });
    set_browser_launcher([this](const std::string& url) {
      std::lock_guard g(m);
      browser.push_back(url);
    });
  }
  ~Windows() override { set_browser_launcher({}); }

  void SetUp() override { ASSERT_TRUE(shell.start({}, on_run_event)); }

  shell::App app() { return shell.app(); }
  void up() { daemon.emplace(home / "daemon.sock"); }
  std::uint16_t port() { return daemon->port(); }

  // Opens a window on `path` and waits until it is there; its label.
  std::string open(const std::string& path) {
    auto done = std::make_shared<std::promise<Result<shell::Window>>>();
    auto f = done->get_future();
    open_main(app(), path, [done](Result<shell::Window> w) { done->set_value(std::move(w)); });
    if (f.wait_for(5s) != std::future_status::ready) return "";
    auto w = f.get();
    return w ? w->label() : "";
  }
  std::string url(const std::string& label) {
    auto w = shell.window(label);
    return w ? w->url : "";
  }
  bool url_becomes(const std::string& label, const std::string& want) {
    return poll_until([&] { return url(label) == want; }, 5s);
  }
  std::vector<std::string> opened_in_browser() {
    std::lock_guard g(m);
    return browser;
  }
  int grants_of(std::uint16_t p) {
    int n = 0;
    for (const auto& c : app().capabilities()) n += c.identifier == "daemon-" + std::to_string(p);
    return n;
  }

  TempDir home;
  ScopedEnv quarn_home{"QUARN_HOME", home.path().string()};
  std::optional<Daemon> daemon;
  FakeShell shell;
  std::mutex m;
  std::vector<std::string> browser;
};

// ---------------------------------------------------------------------------
// Opening and choosing windows

TEST_F(Windows, OpensOnTheDaemonPageOrOfflineWithItsPlaceRecorded) {
  std::string offline = open("/s/abc");
  ASSERT_FALSE(offline.empty());
  EXPECT_EQ(url(offline), offline_url());
  EXPECT_EQ(app().state<Places>().get(offline), "/s/abc");

  up();
  std::string on = open("/s/abc");
  EXPECT_EQ(url(on), daemon_url(port(), "/s/abc"));
  EXPECT_EQ(grants_of(port()), 1);
  EXPECT_EQ(live_ports(app()), Ports{port()});
  auto w = shell.window(on);
  EXPECT_EQ(w->title, "Quarn");
  EXPECT_EQ(w->init_script, "window.__QUARN_TITLEBAR__ = 'native';");
  EXPECT_FALSE(w->title_bar_overlay) << "the window manager draws the title bar on Linux";
  EXPECT_FALSE(w->inline_predictions);
}

TEST_F(Windows, LabelsCountOnAfterAClose) {
  std::string first = open("/");
  ASSERT_TRUE(first.starts_with("main-"));
  int n = std::stoi(first.substr(5));
  shell.close_button(first);
  EXPECT_EQ(open("/"), "main-" + std::to_string(n + 1));
}

TEST_F(Windows, PickWindowFallsBackWhenTheLastFocusedClosed) {
  std::string a = open("/");
  std::string b = open("/");
  shell.focus(b, true);
  ASSERT_EQ(pick_window(app())->label(), b);
  shell.close_button(b);
  ASSERT_TRUE(pick_window(app()));
  EXPECT_EQ(pick_window(app())->label(), a);
  focus_or_open(app());
  shell.settle();
  EXPECT_EQ(shell.window(a)->focus_calls, 1);
  EXPECT_EQ(shell.window(a)->unminimize_calls, 1);
  EXPECT_EQ(shell.window(a)->show_calls, 1);
}

TEST_F(Windows, ReopenWhileTheFirstWindowIsHeldOpensNothing) {
  app().state<FirstWindow>().hold();
  auto before = WINDOW_SEQ.load();
  shell.reopen();
  shell.second_launch({}, "/");
  shell.settle();
  // A window being opened would have taken its number at once.
  EXPECT_EQ(WINDOW_SEQ.load(), before);
  EXPECT_TRUE(app().windows().empty());
}

TEST_F(Windows, SessionClickBeforeOpenFirstReadTheHeldPath) {
  up();
  app().state<FirstWindow>().hold();
  focus_session(app(), "abc");
  shell.settle();
  EXPECT_EQ(app().state<FirstWindow>().peek(), "/s/abc");
  open_first(app(), {});
  ASSERT_TRUE(poll_until([&] { return app().windows().size() == 1; }, 5s));
  std::string label = app().windows()[0].label();
  EXPECT_TRUE(url_becomes(label, daemon_url(port(), "/s/abc")));
  EXPECT_EQ(shell.window(label)->navigations.size(), 1u);
  // A first window on a session's page opens there unsigned: the login
  // address leads to the start page only.
  EXPECT_EQ(daemon->mints(), 0);
  EXPECT_FALSE(app().state<FirstWindow>().peek());
}

TEST_F(Windows, SessionClickAfterOpenFirstReadTheHeldPath) {
  up();
  daemon->gate();  // the first window's ping waits
  app().state<FirstWindow>().hold();
  open_first(app(), {});
  focus_session(app(), "abc");
  shell.settle();
  EXPECT_TRUE(app().windows().empty());
  EXPECT_EQ(app().state<FirstWindow>().peek(), "/s/abc");
  daemon->release();
  ASSERT_TRUE(poll_until([&] { return app().windows().size() == 1; }, 5s));
  std::string label = app().windows()[0].label();
  EXPECT_TRUE(url_becomes(label, daemon_url(port(), "/s/abc")));
  // Signed in first (the login page has loaded), then on to the session.
  EXPECT_EQ(shell.window(label)->navigations,
            (std::vector<std::string>{daemon_url(port(), "/login?code=code-1"), daemon_url(port(), "/s/abc")}));
  EXPECT_EQ(app().state<Places>().get(label), "/s/abc");
  EXPECT_EQ(app().windows().size(), 1u);
}

TEST_F(Windows, FirstWindowOpensOnTheLoginAddressOfItsOwnCode) {
  up();
  app().state<FirstWindow>().hold();
  open_first(app(), {});
  ASSERT_TRUE(poll_until([&] { return app().windows().size() == 1; }, 5s));
  std::string label = app().windows()[0].label();
  // The one code minted, granted before the window went there (an ungranted
  // port's page would have gone to the browser), and never the window's page.
  ASSERT_TRUE(poll_until([&] { return !shell.window(label)->navigations.empty(); }, 5s));
  EXPECT_EQ(shell.window(label)->navigations.front(), daemon_url(port(), "/login?code=code-1"));
  EXPECT_EQ(daemon->mints(), 1);
  EXPECT_EQ(grants_of(port()), 1);
  EXPECT_TRUE(opened_in_browser().empty());
  EXPECT_EQ(app().state<Places>().get(label), "/");
  // This daemon's login page does not lead on (as with a code that was used
  // or expired): the window goes on to the start page, where the page's own
  // sign-in is not refused as a repeat.
  EXPECT_TRUE(url_becomes(label, daemon_url(port(), "/")));
  auto r = shell.invoke(label, "sign_in");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(url_becomes(label, daemon_url(port(), "/login?code=code-2")));
  shell.settle();
  // Once only: the later login page stays where it is.
  EXPECT_EQ(shell.window(label)->navigations.size(), 3u);
  // Windows after the first open unsigned; their pages ask for themselves.
  std::string second = open("/");
  EXPECT_EQ(url(second), daemon_url(port(), "/"));
  EXPECT_EQ(daemon->mints(), 2);
}

TEST_F(Windows, OpenFirstWithAWindowBringsItForwardAndSelects) {
  std::string a = open("/");
  app().state<FirstWindow>().hold();
  app().state<FirstWindow>().defer(std::string("/s/xyz"));
  open_first(app(), {});
  shell.settle();
  EXPECT_EQ(shell.window(a)->focus_calls, 1);
  EXPECT_EQ(shell.window(a)->evals.back(), select_script("xyz"));
  EXPECT_EQ(app().windows().size(), 1u);
}

TEST_F(Windows, FocusSessionIgnoresInvalidIdentifiers) {
  std::string a = open("/");
  for (const std::string& bad : {std::string(), std::string(65, 'x'), std::string("a/b"), std::string("a.b")})
    focus_session(app(), bad);
  focus_session(app(), std::string(64, 'x'));
  shell.settle();
  std::vector<std::string> selects;
  auto evals = shell.window(a)->evals;
  for (const auto& e : evals)
    if (e.find("select(") != std::string::npos) selects.push_back(e);
  EXPECT_EQ(selects, std::vector<std::string>{select_script(std::string(64, 'x'))});
  EXPECT_EQ(app().windows().size(), 1u);
}

// ---------------------------------------------------------------------------
// Navigation hooks and grants

TEST_F(Windows, LinksLeaveForTheBrowserAndOtherSchemesAreBlocked) {
  up();
  std::string a = open("/");
  EXPECT_EQ(shell.user_navigate(a, daemon_url(port(), "/s/abc")), shell::NavDecision::Stay);
  EXPECT_EQ(shell.user_navigate(a, "https://example.com/x"), shell::NavDecision::Block);
  EXPECT_EQ(shell.user_navigate(a, "http://localhost:" + std::to_string(port()) + "/"),
            shell::NavDecision::Block);
  EXPECT_EQ(shell.user_navigate(a, "file:///etc/passwd"), shell::NavDecision::Block);
  EXPECT_EQ(shell.user_navigate(a, "data:text/html,x"), shell::NavDecision::Block);
  shell.new_window_request(a, "https://example.org/");
  shell.new_window_request(a, daemon_url(port(), "/s/new"));
  shell.new_window_request(a, "file:///tmp");
  EXPECT_EQ(opened_in_browser(),
            (std::vector<std::string>{"https://example.com/x", "http://localhost:" + std::to_string(port()) + "/",
                                      "https://example.org/", daemon_url(port(), "/s/new")}));
  EXPECT_EQ(url(a), daemon_url(port(), "/s/abc"));
  EXPECT_EQ(app().windows().size(), 1u);
}

// A page's frames and timers navigate and ask for windows without the user:
// none of that reaches the browser, and nothing leaves the window.
TEST_F(Windows, NavigationsNoUserStartedNeverOpenTheBrowser) {
  up();
  std::string a = open("/");
  EXPECT_EQ(shell.script_navigate(a, "https://frame.example/"), shell::NavDecision::Block);
  EXPECT_EQ(shell.script_navigate(a, "http://127.0.0.1:1/elsewhere"), shell::NavDecision::Block);
  EXPECT_EQ(shell.script_navigate(a, "mailto:someone@example.com"), shell::NavDecision::Block);
  // A daemon page's own script may still move within the daemon.
  EXPECT_EQ(shell.script_navigate(a, daemon_url(port(), "/s/abc")), shell::NavDecision::Stay);
  shell.new_window_request(a, "https://popup.example/", false);
  shell.new_window_request(a, "http://popup.example/", false);
  EXPECT_TRUE(opened_in_browser().empty());
  // The same addresses from a user's click do go out.
  shell.user_navigate(a, "https://frame.example/");
  shell.new_window_request(a, "https://popup.example/", true);
  EXPECT_EQ(opened_in_browser(), (std::vector<std::string>{"https://frame.example/", "https://popup.example/"}));
  EXPECT_EQ(url(a), daemon_url(port(), "/s/abc"));
  EXPECT_EQ(app().windows().size(), 1u);
}

TEST_F(Windows, ConcurrentGrantsOfOnePortAddOneCapability) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!grant_origin(app(), 4567)) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(grants_of(4567), 1);
  ASSERT_TRUE(grant_origin(app(), 4568));
  EXPECT_EQ(grants_of(4567), 1);
  EXPECT_EQ(grants_of(4568), 1);
  EXPECT_EQ(daemon_ports(app()), (Ports{4567, 4568}));
  EXPECT_EQ(live_ports(app()), Ports{4568});
  for (const auto& c : app().capabilities())
    if (c.identifier == "daemon-4567") {
      EXPECT_EQ(c.remote, std::vector<std::string>{"http://127.0.0.1:4567"});
      EXPECT_EQ(std::count(c.permissions.begin(), c.permissions.end(), "allow-perf-report"), 0);
      EXPECT_EQ(c.permissions.front(), "allow-sign-in");
    }
}

// ---------------------------------------------------------------------------
// Offline switch and retargeting, through the event link's sink

TEST_F(Windows, DaemonGoneAndBackOnAnotherPort) {
  up();
  std::string a = open("/s/one");
  std::string b = open("/s/two");
  shell.user_navigate(b, daemon_url(port(), "/s/two?tab=2#end"));
  std::string c = open("/");
  shell.user_navigate(c, "about:blank");
  std::uint16_t old = port();

  AppSink sink(app());
  sink.offline();
  EXPECT_TRUE(url_becomes(a, offline_url()));
  EXPECT_TRUE(url_becomes(b, offline_url()));
  EXPECT_EQ(url(c), "about:blank");
  EXPECT_TRUE(live_ports(app()).empty());
  EXPECT_EQ(app().state<Places>().get(a), "/s/one");
  EXPECT_EQ(app().state<Places>().get(b), "/s/two?tab=2#end");
  // While offline, even the old daemon's pages go to the browser.
  EXPECT_EQ(shell.user_navigate(c, daemon_url(old, "/")), shell::NavDecision::Block);

  // Back on a new port: the offline windows stay until their page calls
  // `connect`, which brings each back to exactly its page.
  daemon->set_port(old + 1);
  sink.up(old + 1);
  shell.settle();
  EXPECT_EQ(url(a), offline_url());
  EXPECT_EQ(grants_of(old + 1), 1);
  for (const auto& label : {a, b}) {
    auto r = shell.invoke(label, "connect");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
  }
  EXPECT_TRUE(url_becomes(a, daemon_url(old + 1, "/s/one")));
  EXPECT_TRUE(url_becomes(b, daemon_url(old + 1, "/s/two?tab=2#end")));
  EXPECT_EQ(url(c), "about:blank");
}

TEST_F(Windows, AWindowStillOnTheOldPortMovesToTheNewOne) {
  up();
  std::string a = open("/");
  shell.user_navigate(a, daemon_url(port(), "/s/one?q=1#f"));
  std::string b = open("/");
  std::uint16_t old = port();
  AppSink sink(app());
  sink.up(old);  // the same port again: nothing moves
  shell.settle();
  EXPECT_EQ(shell.window(a)->navigations.size(), 2u);
  sink.up(old + 7);
  EXPECT_TRUE(url_becomes(a, daemon_url(old + 7, "/s/one?q=1#f")));
  EXPECT_TRUE(url_becomes(b, daemon_url(old + 7, "/")));
  EXPECT_EQ(live_ports(app()), Ports{static_cast<std::uint16_t>(old + 7)});
}

// A daemon address that does not load (its web port refuses while its socket
// answers) sends the window to the offline page with its place kept; the
// page's `connect` brings it back there. Other failed addresses move nothing.
TEST_F(Windows, AFailedDaemonLoadGoesOfflineWithItsPlaceKept) {
  up();
  std::string a = open("/s/one");
  std::string page = daemon_url(port(), "/s/two?x=1#f");
  shell.set_auto_commit(false);
  shell.user_navigate(a, page);
  shell.load_failed(a, page);
  shell.commit(a);
  shell.set_auto_commit(true);
  EXPECT_EQ(url(a), offline_url());
  EXPECT_EQ(app().state<Places>().get(a), "/s/two?x=1#f");
  EXPECT_EQ(live_ports(app()), Ports{port()}) << "one window's failed load is no daemon outage";
  auto r = shell.invoke(a, "connect");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(url_becomes(a, page));

  // Not a daemon address (no granted port): nothing moves, nothing is noted.
  auto before = shell.window(a)->navigations.size();
  shell.load_failed(a, "http://127.0.0.1:1/s/else");
  shell.load_failed(a, "https://example.com/");
  shell.settle();
  EXPECT_EQ(shell.window(a)->navigations.size(), before);
  EXPECT_EQ(app().state<Places>().get(a), "/s/two?x=1#f");
}

// A window whose first page has not committed yet is on the address it
// loads: a "ready" for that port leaves it loading; one for another port
// moves it with its page; the daemon going sends it offline with its place.
TEST_F(Windows, AWindowStillLoadingItsFirstPageIsJudgedByThatAddress) {
  up();
  shell.set_auto_commit(false);
  std::string a = open("/s/one?q=1");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(url(a), "");
  std::uint16_t p = port();
  AppSink sink(app());
  sink.up(p);
  shell.settle();
  EXPECT_EQ(shell.window(a)->navigations, std::vector<std::string>{daemon_url(p, "/s/one?q=1")});

  sink.up(p + 3);
  EXPECT_TRUE(poll_until([&] { return shell.window(a)->navigations.size() == 2; }, 5s));
  EXPECT_EQ(shell.window(a)->navigations.back(), daemon_url(p + 3, "/s/one?q=1"));

  app().state<Places>().set(a, "/stale");
  sink.offline();
  EXPECT_TRUE(poll_until([&] { return shell.window(a)->navigations.back() == offline_url(); }, 5s));
  EXPECT_EQ(app().state<Places>().get(a), "/s/one?q=1");
  shell.set_auto_commit(true);
}

// ---------------------------------------------------------------------------
// Full-screen mark

TEST_F(Windows, FullScreenMarkOnResizeLoadAndAfterTheBurst) {
  std::string a = open("/");
  auto evals = [&] { return shell.window(a)->evals; };
  shell.set_full_screen(a, true);  // the shell reports a resize
  ASSERT_FALSE(evals().empty());
  EXPECT_EQ(evals().back(), fullscreen_script(true));
  auto after_first = evals().size();
  shell.resize(a, {800, 600});  // same burst: at once, no second thread
  EXPECT_EQ(evals().size(), after_first + 1);
  // One delayed look for the burst.
  EXPECT_TRUE(poll_until([&] { return evals().size() == after_first + 2; }, 5s));
  shell.set_full_screen(a, false);
  EXPECT_EQ(evals().back(), fullscreen_script(false));
  shell.set_full_screen(a, true);
  shell.page_loaded(a);  // a reload marks the page again
  EXPECT_EQ(evals().back(), fullscreen_script(true));
  // A resize for a window that has gone does nothing.
  shell.on_main([&] { resized(app(), "main-999999"); });
}

// Full screen on and off at the same size: only the window's state changes,
// and the mark follows it.
TEST_F(Windows, FullScreenMarkOnAStateChangeWithoutAResize) {
  std::string a = open("/");
  auto evals = [&] { return shell.window(a)->evals; };
  for (bool on : {true, false, true}) {
    shell.set_full_screen(a, on, false);
    ASSERT_FALSE(evals().empty());
    EXPECT_EQ(evals().back(), fullscreen_script(on));
  }
}

// ---------------------------------------------------------------------------
// Commands

TEST_F(Windows, SignInNavigatesToTheLoginAddressOncePerTenSeconds) {
  up();
  std::string a = open("/");
  std::string b = open("/");
  auto r = shell.invoke(a, "sign_in");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(url_becomes(a, daemon_url(port(), "/login?code=code-1")));
  // The login address is never remembered as the window's page.
  EXPECT_EQ(app().state<Places>().get(a), "/");
  auto again = shell.invoke(a, "sign_in");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already signing in");
  EXPECT_EQ(daemon->mints(), 1);
  auto other = shell.invoke(b, "sign_in");
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(url_becomes(b, daemon_url(port(), "/login?code=code-2")));
}

TEST(SignInsRecord, TenWholeSecondsApart) {
  SignIns s;
  auto t0 = SignIns::Clock::now();
  EXPECT_TRUE(s.begin("main-1", t0));
  EXPECT_FALSE(s.begin("main-1", t0 + 9999ms));
  EXPECT_TRUE(s.begin("main-2", t0 + 1ms));
  EXPECT_TRUE(s.begin("main-1", t0 + 10s));
  EXPECT_FALSE(s.begin("main-1", t0 + 10s + 5s));
}

TEST_F(Windows, ConnectGoesBackToTheStoredPathOrTheStartPage) {
  std::string login = open("/");
  std::string session = open("/");
  std::string none = open("/");
  EXPECT_EQ(url(login), offline_url());
  auto nobody = shell.invoke(login, "connect");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "Quarn isn't running");
  EXPECT_EQ(url(login), offline_url());

  app().state<Places>().set(login, "/login?code=old");
  app().state<Places>().set(session, "/s/abc?x=1#y");
  app().state<Places>().set(none, "//elsewhere");
  up();
  for (const auto& l : {login, session, none}) ASSERT_TRUE(shell.invoke(l, "connect"));
  EXPECT_TRUE(url_becomes(login, daemon_url(port(), "/")));
  EXPECT_TRUE(url_becomes(session, daemon_url(port(), "/s/abc?x=1#y")));
  EXPECT_TRUE(url_becomes(none, daemon_url(port(), "/")));
}

TEST_F(Windows, GuardsRefuseTheOtherKindOfPage) {
  up();
  std::string a = open("/");
  std::uint16_t old = port();
  // The daemon moved: the old port's grant stays, so the permission layer lets
  // the call through, and the guard refuses it.
  ASSERT_TRUE(grant_origin(app(), old + 1));
  for (const char* c : {"sign_in", "pick_folder", "dropped_paths"}) {
    auto r = shell.invoke(a, c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), NOT_ALLOWED) << c;
  }
  EXPECT_TRUE(shell.folder_requests().empty());
  EXPECT_EQ(daemon->mints(), 0);
  // Local commands from a daemon page are refused by the permission layer;
  // the guard refuses them too when called directly.
  EXPECT_EQ(shell.invoke(a, "start_daemon").error(), shell::refused_text("start_daemon"));
  std::promise<Result<json>> answer;
  shell.on_main([&] {
    shell::Invocation call{"runtime_info", json::object(), *app().window(a),
                           shell::Responder([&](Result<json> r) { answer.set_value(r); }), ""};
    EXPECT_TRUE(handle_command(app(), call));
  });
  EXPECT_EQ(answer.get_future().get().error(), NOT_ALLOWED);
  EXPECT_EQ(url(a), daemon_url(old, "/"));
}

TEST_F(Windows, OfflinePageCommands) {
  std::string a = open("/");
  ASSERT_EQ(url(a), offline_url());
  auto info = shell.invoke(a, "runtime_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(*info, (json{{"bundled", false}, {"build", nullptr}, {"problem", nullptr}}));
  EXPECT_EQ(shell.invoke(a, "daemon_status"), json(false));
  up();
  EXPECT_EQ(shell.invoke(a, "daemon_status"), json(true));
  EXPECT_EQ(shell.invoke(a, "sign_in").error(), shell::refused_text("sign_in"));
}

TEST_F(Windows, PickFolderAsksTheShellsChooser) {
  up();
  std::string a = open("/");
  TempDir dir, user_home;
  ScopedEnv home_env("HOME", user_home.path().string());
  quarn::testing::write_file(dir / "file", "x");
  struct Case {
    json args;
    std::optional<std::filesystem::path> start;
  } cases[] = {
      {json::object(), user_home.path()},
      {{{"start", dir.path().string()}}, dir.path()},
      {{{"start", (dir / "file").string()}}, std::nullopt},
      {{{"start", "relative/dir"}}, std::nullopt},
      {{{"start", dir.path().string() + std::string(1, '\0') + "x"}}, std::nullopt},
      {{{"start", std::string(1 << 20, 'a')}}, std::nullopt},
      {{{"start", nullptr}}, user_home.path()},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] { return shell.invoke(a, "pick_folder", c.args); });
    ASSERT_TRUE(poll_until([&] { return shell.folder_requests().size() == index + 1; }, 5s));
    auto req = shell.folder_requests()[index];
    EXPECT_EQ(req.parent_label, a);
    EXPECT_EQ(req.dialog.title, "Choose a project folder");
    EXPECT_EQ(req.dialog.accept_label, "Add Project");
    EXPECT_TRUE(req.dialog.create_folders);
    EXPECT_EQ(req.dialog.start, c.start) << c.args.dump().substr(0, 80);
    bool choose = index % 2 == 0;
    shell.answer_folder(index, choose ? std::optional(dir.path()) : std::nullopt);
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, choose ? json(dir.path().string()) : json(nullptr));
    ++index;
  }
  for (const json& bad : {json{{"start", 5}}, json{{"start", json::array()}}, json{{"start", true}}}) {
    auto r = shell.invoke(a, "pick_folder", bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("\"start\" must be a string"), std::string::npos);
  }
  EXPECT_EQ(shell.folder_requests().size(), index);
}

TEST_F(Windows, DroppedPathsAreAllOrNothing) {
  up();
  std::string a = open("/");
  TempDir dir;
  quarn::testing::write_file(dir / "one", "1");
  quarn::testing::write_file(dir / "two", "2");
  EXPECT_EQ(shell.invoke(a, "dropped_paths"), json::array());  // a drag of plain text
  shell.drag_over({(dir / "one").string(), (dir / "two").string()});
  EXPECT_EQ(shell.invoke(a, "dropped_paths"), (json{(dir / "one").string(), (dir / "two").string()}));
  std::filesystem::remove(dir / "two");
  EXPECT_EQ(shell.invoke(a, "dropped_paths"), json::array());
}

}  // namespace
}  // namespace quarn::windows
