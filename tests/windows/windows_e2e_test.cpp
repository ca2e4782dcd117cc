// The application's windows end to end: the application built as `main`
// builds it (state records, handlers, set-up step), on the real GTK backend
// with WebKitGTK, under a virtual display with a small window manager, and
// the reference daemon in node on a temporary home.
//
//  1. Launch: the first window lands on the daemon's signed-in page, and no
//     login code shows on standard error or in a log.
//  2. The daemon stops: every daemon window goes to the offline page; the
//     daemon comes back on another port: each window returns to exactly its
//     page; a daemon that moves while the windows still show its old port
//     takes them along.
//  3. The guards refuse every command from the wrong kind of page.
//  4. Full screen on and off marks the page (also after a reload).
//  5. Links to the web and links that ask for a new window go to the
//     browser; "file:" and "data:" navigations are blocked; no window opens.
//  6. Frames and timers never open the browser by themselves; a clicked
//     link does.
//  7. Full screen on and off at the same size marks the page.
//  8. A daemon whose web port accepts later than its socket, and a web
//     connection broken in the middle of a load: the windows show the
//     offline page meanwhile (never the engine's error page) and come back
//     exactly to their pages.
//
// The tests run in this order and share the one application of the process.
// The windows' navigations and page loads are recorded by wrapping the
// hooks the application installed (test-only, on the main thread).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "daemon/rpc.hpp"
#include "shell/core.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "e2e_support/page_driver.hpp"
#include "e2e_support/user_session.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn::testing::poll_until;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using shell::json;

// ---------------------------------------------------------------------------
// The world around the application

std::uint16_t free_port(std::initializer_list<std::uint16_t> not_these) {
  for (int i = 0; i < 50; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    std::uint16_t p = ntohs(a.sin_port);
    bool taken = false;
    for (auto n : not_these) taken |= n == p;
    if (!taken) return p;
  }
  return 0;
}

// Loaded into the daemon (node --import) to make its web port misbehave
// while its socket answers as usual:
//  - QUARN_TEST_WEB_GATE: the web port says it listens (the daemon reports
//    its port on the socket) but accepts only once this file exists;
//  - QUARN_TEST_CUT_HEAD / QUARN_TEST_CUT_BODY: requests for a path beginning
//    so lose their connection in the middle of the answer's head, or after
//    the head and part of the body, until the file QUARN_TEST_CUT_STOP exists.
const char* kMisbehave = R"js(
import http from 'node:http';
import fs from 'node:fs';
const env = process.env;
const listen = http.Server.prototype.listen;
if (env.QUARN_TEST_WEB_GATE) {
  http.Server.prototype.listen = function (port, host, done) {
    if (typeof port !== 'number' || port === 0) return listen.apply(this, arguments);
    const server = this;
    server.address = () => ({ port, address: host, family: 'IPv4' });
    const wait = setInterval(() => {
      if (!fs.existsSync(env.QUARN_TEST_WEB_GATE)) return;
      clearInterval(wait);
      delete server.address;
      listen.call(server, port, host);
    }, 50);
    setImmediate(done);
    return server;
  };
}
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (name, req) {
  const cut = (p) => p && req.url.startsWith(p) && !fs.existsSync(env.QUARN_TEST_CUT_STOP);
  if (name === 'request' && cut(env.QUARN_TEST_CUT_HEAD)) {
    req.socket.end('HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Len');
    req.socket.destroy();
    return true;
  }
  if (name === 'request' && cut(env.QUARN_TEST_CUT_BODY)) {
    req.socket.write('HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n' +
                     '<html><body><p>' + 'partial '.repeat(400));
    setTimeout(() => req.socket.destroy(), 200);
    return true;
  }
  return emit.apply(this, arguments);
};
)js";

struct World {
  TempDir tmp;
  fs::path home = tmp / "h";
  fs::path browser_log = tmp / "browser.log";
  fs::path stderr_log = tmp / "stderr.log";
  fs::path daemon_log = tmp / "daemon.log";
  sys::Child wm;
  sys::Child daemon;
  std::uint16_t port = 0;
  bool have_wm = false;
  Clock::time_point launched;

  // The daemon of the bundle's runtime when the build made one (it carries
  // the web page's vendored scripts), else the sources.
  fs::path cli() const {
    fs::path bundled = testing::build_dir() / "Quarn.app/Contents/Resources/runtime/quarn/cli.mjs";
    if (fs::exists(bundled)) return bundled;
    return testing::source_dir() / "daemon-ref/cli.mjs";
  }

  // `misbehave`: variables for the web-port wrapper (see kMisbehave); the
  // daemon then runs with it loaded.
  Status start_daemon(std::optional<std::uint16_t> want,
                      std::vector<std::pair<std::string, std::string>> misbehave = {}) {
    sys::Fd log(::open(daemon_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    sys::Command cmd;
    cmd.program = testing::in_path("node");
    if (cmd.program.empty()) return fail("no node in PATH");
    cmd.args = {cli().string(), "start"};
    if (!misbehave.empty()) {
      fs::path wrapper = tmp / "misbehave.mjs";
      testing::write_file(wrapper, kMisbehave);
      cmd.args.insert(cmd.args.begin(), {"--import", "file://" + wrapper.string()});
    }
    cmd.cwd = "/";
    cmd.env = {{"QUARN_PORT", want ? std::to_string(*want) : ""}, {"SHELL", "/bin/sh"}};
    for (auto& v : misbehave) cmd.env.push_back(std::move(v));
    cmd.in = sys::Stdio::null();
    cmd.out = sys::Stdio::to_fd(log.get());
    cmd.err = sys::Stdio::to_fd(log.get());
    cmd.group = sys::Group::NewGroup;
    auto child = sys::spawn(std::move(cmd));
    if (!child) return fail(child.error());
    daemon = std::move(*child);
    std::optional<PingInfo> info;
    bool up = poll_until([&] {
      info = ping_in(home);
      return info && info->port && (!want || *info->port == *want);
    }, 30s, 20ms);
    if (!up) return fail("the daemon did not answer:\n" + read_file(daemon_log));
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

// What the windows did, by label: navigations with the policy's answer, and
// finished page loads, each with its time.
struct Seen {
  std::string url;
  shell::NavDecision decision = shell::NavDecision::Stay;
  Clock::time_point at;
};
std::mutex seen_m;
std::map<std::string, std::vector<Seen>> navigations;
std::map<std::string, std::vector<Seen>> loads;

std::vector<Seen> navigations_of(const std::string& label) {
  std::lock_guard g(seen_m);
  return navigations[label];
}
std::vector<Seen> loads_of(const std::string& label) {
  std::lock_guard g(seen_m);
  return loads[label];
}

// Wraps the hooks of every window not wrapped yet (main thread).
void watch_windows() {
  static std::set<std::string> wrapped;
  auto& core = the_app->core();
  for (auto& [label, s] : core.window_settings) {
    if (!wrapped.insert(label).second) continue;
    auto nav = s.on_navigation;
    s.on_navigation = [label, nav](const shell::Navigation& n) {
      auto d = nav ? nav(n) : shell::NavDecision::Stay;
      std::lock_guard g(seen_m);
      navigations[label].push_back({n.url, d, Clock::now()});
      return d;
    };
    auto load = s.on_page_load;
    s.on_page_load = [label, load](const shell::Window& w, const std::string& url) {
      {
        std::lock_guard g(seen_m);
        loads[label].push_back({url, shell::NavDecision::Stay, Clock::now()});
      }
      if (load) load(w, url);
    };
  }
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    world = new World();
    auto& w = *world;
    testing::UserFolders(w.tmp.path(), w.tmp.path()).apply();
    setenv("QUARN_HOME", w.home.c_str(), 1);
    // The browser stand-in that xdg-open runs: it notes the address.
    fs::path browser = w.tmp / "browser.sh";
    testing::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + w.browser_log.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    setenv("BROWSER", browser.c_str(), 1);
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "KDE_FULL_SESSION", "KDE_SESSION_VERSION"})
      unsetenv(v);

    if (auto wm = testing::start_window_manager()) {
      w.wm = std::move(*wm);
      w.have_wm = true;
    }

    ASSERT_TRUE(w.start_daemon(std::nullopt)) << read_file(w.daemon_log);

    // Everything the application writes to standard error from here on.
    fflush(stderr);
    saved_stderr_ = ::dup(2);
    int fd = ::open(w.stderr_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);

    auto started = std::make_shared<std::promise<bool>>();
    w.launched = Clock::now();
    loop_.start([started] {
      auto ctx = shell::Context::build(shell::embedded_files());
      if (!ctx) return started->set_value(false);
      shell::Builder b(std::move(*ctx));
      manage_states(b);
      b.autostart({"--autostart"})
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
    watcher_ = std::thread([this] {
      while (!stop_) {
        (void)the_app->post_main(watch_windows);
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  void TearDown() override {
    if (!world) return;
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    loop_.stop(the_app);
    fflush(stderr);
    if (saved_stderr_ >= 0) ::dup2(saved_stderr_, 2);
    world->stop_daemon();
    if (world->have_wm) {
      (void)world->wm.kill(SIGTERM);
      (void)world->wm.wait();
    }
  }

 private:
  quarn::testing::LoopThread loop_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  int saved_stderr_ = -1;
};

// ---------------------------------------------------------------------------
// Driving

template <class Fn>
void on_main(Fn fn) {
  quarn::testing::on_main_of(*the_app, fn);
}

// Runs an async function body in the window's top frame; its JSON result.
Result<json> js(const std::string& label, const std::string& body,
                std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  return quarn::testing::eval_in(*the_app, label, body, wait);
}

std::string href(const std::string& label) {
  auto r = js(label, "return document.readyState === 'complete' ? location.href : '';", testing::kPollRead);
  return r && r->is_string() ? r->get<std::string>() : "";
}

// The page is loaded and settled: signed in (the session list), or showing
// that it could not sign in.
const char* kSettled =
    "if (document.readyState !== 'complete') return 'loading';"
    "if (document.getElementById('app')) return 'in';"
    "const again = document.getElementById('signin-again');"
    "if (again && !again.hidden) return 'out';"
    "return 'pending';";

std::string settled(const std::string& label) {
  auto r = js(label, kSettled, testing::kPollRead);
  return r && r->is_string() ? r->get<std::string>() : "";
}

bool saw_navigation(const std::string& label, const std::string& url,
                    shell::NavDecision d = shell::NavDecision::Stay) {
  for (const auto& s : navigations_of(label))
    if (s.url == url && s.decision == d) return true;
  return false;
}

std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (const auto& w : the_app->windows()) out.push_back(w.label());
  return out;
}

// Calls a command from the page: "answered" when it resolved (its value's
// JSON text for a boolean), else the rejection's text.
std::string call(const std::string& label, const std::string& command) {
  auto r = js(label, "try { const v = await window.__QUARN_IPC__.invoke('" + command +
                         "', {}); return typeof v === 'boolean' ? String(v) : 'answered'; }"
                         " catch (e) { return String(e); }");
  return r && r->is_string() ? r->get<std::string>() : "no answer";
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string page_of(const std::string& url) {
  auto a = windows::parse_address(url);
  return a ? a->page() : "";
}

// ---------------------------------------------------------------------------

TEST(WindowsE2E, LaunchLandsSignedInOnTheDaemonsPage) {
  ASSERT_TRUE(poll_until([] { return the_app->windows().size() == 1; }, 10s));
  std::string first = labels().at(0);
  std::string home_page = windows::daemon_url(world->port, "/");
  ASSERT_TRUE(poll_until([&] { return href(first) == home_page && settled(first) == "in"; }, 30s, 20ms))
      << href(first) << " " << settled(first);
  auto signed_in = Clock::now();
  std::printf("launch to the signed-in daemon page: %lld ms\n", ms(signed_in - world->launched));

  // The window signed in through the login address: the code it carried is
  // nowhere in what the application or the daemon wrote.
  std::string code;
  std::string login = windows::daemon_url(world->port, "/login?code=");
  for (const auto& s : navigations_of(first))
    if (s.url.starts_with(login)) code = s.url.substr(login.size());
  std::fflush(stderr);
  std::string written = read_file(world->stderr_log) + read_file(world->daemon_log);
  for (const auto& e : fs::recursive_directory_iterator(world->home))
    if (e.is_regular_file() && e.path().string().find("/logs/") != std::string::npos)
      written += read_file(e.path());
  EXPECT_EQ(written.find("code="), std::string::npos) << written;
  if (!code.empty()) EXPECT_EQ(written.find(code), std::string::npos);
  else ADD_FAILURE() << "the sign-in navigation was not seen";
}

TEST(WindowsE2E, OutageAndComebackOnAnotherPort) {
  ASSERT_EQ(the_app->windows().size(), 1u);
  std::string a = labels().at(0);
  std::uint16_t p1 = world->port;
  std::string session = "/s/abc?x=1#y";
  windows::open_main(*the_app, session);  // as the menu's "New Window" would, on a session page
  ASSERT_TRUE(poll_until([] { return the_app->windows().size() == 2; }, 10s));
  std::string b = labels().at(1);
  ASSERT_TRUE(poll_until([&] { return href(b) == windows::daemon_url(p1, session) && settled(b) == "in"; },
                         30s, 20ms)) << href(b);
  std::string a_page = page_of(href(a));

  // The daemon goes: within the link's three attempts both windows are on
  // the offline page.
  auto stopped = Clock::now();
  world->stop_daemon();
  for (const auto& l : {a, b})
    ASSERT_TRUE(poll_until([&] { return href(l) == windows::offline_url(); }, 15s, 20ms)) << l << " " << href(l);
  std::printf("daemon stopped to both windows offline: %lld ms\n", ms(Clock::now() - stopped));
  // The offline page may not call the daemon's commands (the permission
  // layer refuses them); its own answer.
  for (const char* c : {"sign_in", "pick_folder", "dropped_paths"})
    EXPECT_NE(call(a, c).find("not allowed"), std::string::npos) << c;
  EXPECT_EQ(call(a, "daemon_status"), "false");

  // Back on another port: each window returns to exactly its page.
  std::uint16_t p2 = free_port({p1});
  ASSERT_TRUE(world->start_daemon(p2));
  auto answering = Clock::now();
  ASSERT_TRUE(poll_until([&] { return saw_navigation(a, windows::daemon_url(p2, a_page)); }, 15s, 10ms));
  ASSERT_TRUE(poll_until([&] { return saw_navigation(b, windows::daemon_url(p2, session)); }, 15s, 10ms));
  // Let both windows settle on the new daemon (signed in, or refused as a
  // second sign-in within 10 s), then put the second back on its session page.
  for (const auto& l : {a, b})
    ASSERT_TRUE(poll_until([&] {
      auto s = settled(l);
      return href(l).starts_with(windows::daemon_url(p2, "/")) && (s == "in" || s == "out");
    }, 30s, 20ms)) << l << " " << href(l) << " " << settled(l);
  // What the way back took: from the daemon answering again to the
  // navigation back, and to that page's load (a page that signs itself in
  // again may leave before its load finishes).
  for (const auto& [l, page] : {std::pair{a, a_page}, std::pair{b, session}}) {
    auto want = windows::daemon_url(p2, page);
    std::optional<Clock::time_point> nav, loaded;
    for (const auto& s : navigations_of(l))
      if (s.url == want && !nav) nav = s.at;
    for (const auto& s : loads_of(l))
      if (nav && s.at >= *nav && !loaded && page_of(s.url) == page)
        loaded = s.at;
    std::printf("%s: daemon answering to the navigation back: %lld ms; to its page loaded: %s\n", l.c_str(),
                ms(*nav - answering), loaded ? (std::to_string(ms(*loaded - answering)) + " ms").c_str() : "left first");
  }
  // (Asked again while the page is elsewhere: a sign-in of the new daemon
  // may still be moving it.)
  ASSERT_TRUE(poll_until([&] {
    if (href(b) == windows::daemon_url(p2, session)) return true;
    if (settled(b) == "in") (void)js(b, "location.href = '" + windows::daemon_url(p2, session) + "'; return true;");
    return false;
  }, 30s, 200ms)) << href(b);
  a_page = page_of(href(a));

  // The daemon moves again while the windows still show its old port (it is
  // back before the link gives up): the windows follow it to the new port.
  std::uint16_t p3 = free_port({p1, p2});
  auto offline_before = [&](const std::string& l) {
    int n = 0;
    for (const auto& s : navigations_of(l)) n += s.url == windows::offline_url();
    return n;
  };
  int a_off = offline_before(a), b_off = offline_before(b);
  world->stop_daemon();
  ASSERT_TRUE(world->start_daemon(p3));
  ASSERT_TRUE(poll_until([&] { return saw_navigation(a, windows::daemon_url(p3, a_page)); }, 15s, 10ms));
  ASSERT_TRUE(poll_until([&] { return saw_navigation(b, windows::daemon_url(p3, session)); }, 15s, 10ms));
  EXPECT_EQ(offline_before(a), a_off) << "the first window went offline first";
  EXPECT_EQ(offline_before(b), b_off) << "the second window went offline first";
  EXPECT_EQ(the_app->windows().size(), 2u);
}

TEST(WindowsE2E, CommandsFromTheWrongKindOfPageAreRefused) {
  auto all = labels();
  ASSERT_FALSE(all.empty());
  std::string d = all.at(0);
  std::uint16_t live = world->port;
  ASSERT_TRUE(poll_until([&] {
    auto s = settled(d);
    return href(d).starts_with(windows::daemon_url(live, "/")) && (s == "in" || s == "out");
  }, 30s, 20ms)) << href(d);
  const std::vector<std::string> local = {"connect", "daemon_status", "start_daemon", "install_service",
                                          "runtime_info"};
  const std::vector<std::string> daemon = {"sign_in", "pick_folder", "dropped_paths"};
  // The offline page's commands from a daemon page: the permission layer.
  for (const auto& c : local) EXPECT_NE(call(d, c).find("not allowed"), std::string::npos) << c;
  // The daemon's commands from a daemon page whose port is no longer the live
  // one (its grant stays): the command's own guard.
  std::uint16_t elsewhere = free_port({live});
  ASSERT_TRUE(windows::grant_origin(*the_app, elsewhere));
  for (const auto& c : daemon) EXPECT_EQ(call(d, c), NOT_ALLOWED) << c;
  ASSERT_TRUE(windows::grant_origin(*the_app, live));
  // (The daemon's commands from the offline page: see the outage test.)
  EXPECT_TRUE(href(d).starts_with(windows::daemon_url(live, "/")));
}

GtkWidget* web_view_in(GtkWidget* w) {
  if (std::string(G_OBJECT_TYPE_NAME(w)) == "WebKitWebView") return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k && !found; k = k->next) found = web_view_in(GTK_WIDGET(k->data));
  g_list_free(kids);
  return found;
}

// The visible window that holds a web view (tests keep only one).
GtkWindow* toplevel_titled_quarn() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && title && std::string(title) == "Quarn" &&
        gtk_widget_get_visible(GTK_WIDGET(w)) && web_view_in(GTK_WIDGET(w)))
      found = w;
  }
  g_list_free(all);
  return found;
}

// A primary-button click in the middle of the window's web view, delivered
// as the window system's events would be (main thread).
void click_web_view(GtkWindow* window) {
  if (!window) return;
  GtkWidget* view = web_view_in(GTK_WIDGET(window));
  if (!view) return;
  GdkWindow* gw = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  double x = gtk_widget_get_allocated_width(view) / 2.0, y = gtk_widget_get_allocated_height(view) / 2.0;
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.send_event = FALSE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = x;
    ev->button.y = y;
    ev->button.button = 1;
    gdk_event_set_device(ev, pointer);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

TEST(WindowsE2E, FullScreenMarksThePage) {
  if (!world->have_wm) GTEST_SKIP() << "no window manager (openbox) to go full screen with";
  // One window left, so that it is the one toplevel titled "Quarn".
  auto all = labels();
  for (std::size_t i = 1; i < all.size(); ++i) on_main([&] { (void)the_app->window(all[i])->close(); });
  ASSERT_TRUE(poll_until([] { return the_app->windows().size() == 1; }, 10s));
  std::string l = all.at(0);
  ASSERT_TRUE(poll_until([&] { return !href(l).empty(); }, 15s, 20ms));
  auto marked = [&] {
    auto r = js(l, "return document.documentElement.hasAttribute('data-fullscreen');");
    return r && r->is_boolean() ? std::optional<bool>(r->get<bool>()) : std::nullopt;
  };
  on_main([] { gtk_window_fullscreen(toplevel_titled_quarn()); });
  ASSERT_TRUE(poll_until([&] { return marked() == true; }, 10s, 20ms));
  ASSERT_TRUE(js(l, "window.__before_reload = true; location.reload(); return true;"));
  ASSERT_TRUE(poll_until([&] {
    auto r = js(l, "return document.readyState === 'complete' && !window.__before_reload && "
                   "document.documentElement.hasAttribute('data-fullscreen');");
    return r && *r == true;
  }, 15s, 20ms));
  on_main([] { gtk_window_unfullscreen(toplevel_titled_quarn()); });
  ASSERT_TRUE(poll_until([&] { return marked() == false; }, 10s, 20ms));
}

TEST(WindowsE2E, WebLinksGoToTheBrowserAndOtherSchemesAreBlocked) {
  auto all = labels();
  ASSERT_FALSE(all.empty());
  std::string l = all.at(0);
  std::string page = windows::daemon_url(world->port, "/");
  ASSERT_TRUE(poll_until([&] { return href(l).starts_with(page); }, 15s, 20ms));
  std::string at = href(l);
  std::size_t windows_before = the_app->windows().size();

  ASSERT_TRUE(js(l, "const a = document.createElement('a'); a.href = 'https://example.com/x?y=1';"
                    "document.body.append(a); a.click(); return true;"));
  // A link that opens a new window, clicked like a user would.
  ASSERT_TRUE(js(l, "const b = document.createElement('a'); b.target = '_blank'; b.href = 'https://example.org/new';"
                    "b.style = 'display:block;position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:99999';"
                    "b.onclick = () => { window.__clicked = true; };"
                    "document.body.append(b); return true;"));
  on_main([] { click_web_view(toplevel_titled_quarn()); });
  auto browsed = [&] { return read_file(world->browser_log); };
  EXPECT_TRUE(poll_until([&] {
    auto r = js(l, "return window.__clicked === true;");
    return r && *r == true;
  }, 5s, 20ms)) << "the click did not reach the page";
  EXPECT_TRUE(poll_until([&] { return browsed().find("https://example.com/x?y=1\n") != std::string::npos; },
                         15s, 20ms)) << browsed();
  EXPECT_TRUE(poll_until([&] { return browsed().find("https://example.org/new\n") != std::string::npos; },
                         15s, 20ms)) << browsed();
  // window.open from a click: refused as a window, handed to the browser.
  ASSERT_TRUE(js(l, "document.querySelectorAll('a[target=_blank]').forEach(e => e.remove());"
                    "const d = document.createElement('div'); d.id = 'opener';"
                    "d.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:99999';"
                    "d.onclick = () => { window.open('https://example.net/opened'); };"
                    "document.body.append(d); return true;"));
  on_main([] { click_web_view(toplevel_titled_quarn()); });
  EXPECT_TRUE(poll_until([&] { return browsed().find("https://example.net/opened\n") != std::string::npos; },
                         15s, 20ms)) << browsed();
  ASSERT_TRUE(js(l, "document.getElementById('opener').remove(); return true;"));

  // A "file:" address: refused (by the engine itself, from a web page, or by
  // the policy); a web link clicked after it shows when it has been handled.
  ASSERT_TRUE(js(l, "location.href = 'file:///etc/passwd'; return true;"));
  ASSERT_TRUE(js(l, "const a = document.createElement('a'); a.href = 'https://example.com/after-file';"
                    "document.body.append(a); a.click(); return true;"));
  EXPECT_TRUE(poll_until([&] { return browsed().find("https://example.com/after-file\n") != std::string::npos; },
                         15s, 20ms));
  for (const auto& s : navigations_of(l))
    if (s.url.starts_with("file:")) {
      EXPECT_EQ(s.decision, shell::NavDecision::Block);
    }
  ASSERT_TRUE(js(l, "location.href = 'data:text/html,<p>data</p>'; return true;"));
  EXPECT_TRUE(poll_until([&] {
    for (const auto& s : navigations_of(l))
      if (s.url.starts_with("data:")) return s.decision == shell::NavDecision::Block;
    return false;
  }, 10s, 10ms));
  EXPECT_EQ(href(l), at);
  EXPECT_EQ(the_app->windows().size(), windows_before);
  EXPECT_EQ(browsed().find("file:"), std::string::npos);
}

// A page's frames, and its timers, never send the user's browser anywhere
// by themselves: two frames on web addresses, a frame that navigates itself
// away and a window.open from a timer make no browser call; a link the user
// clicks still goes out.
TEST(WindowsE2E, FramesAndTimersNeverOpenTheBrowser) {
  // One window, so that it is the one toplevel titled "Quarn" to click in.
  auto all = labels();
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 1; i < all.size(); ++i) on_main([&] { (void)the_app->window(all[i])->close(); });
  ASSERT_TRUE(poll_until([] { return the_app->windows().size() == 1; }, 10s));
  all.resize(1);
  std::string l = all.at(0);
  ASSERT_TRUE(poll_until([&] { return href(l).starts_with(windows::daemon_url(world->port, "/")); }, 15s, 20ms));
  auto browsed = [&] { return read_file(world->browser_log); };
  std::string before = browsed();
  // Planted from a timer well after the script that plants it (the engine
  // counts a script run from outside as a user action, and carries that to
  // timers due within a second).
  ASSERT_TRUE(js(l, "setTimeout(() => {"
                    "  for (const u of ['https://frame-one.example/', 'https://frame-two.example/x?y=1']) {"
                    "    const f = document.createElement('iframe'); f.src = u; document.body.append(f);"
                    "  }"
                    "  const g = document.createElement('iframe');"
                    "  g.srcdoc = '<script>location.href = \"https://frame-three.example/\";<\\/script>';"
                    "  document.body.append(g);"
                    "  window.__opened = window.open('https://timer.example/popup');"
                    "  window.__planted = true;"
                    "}, 1500); return true;"));
  ASSERT_TRUE(poll_until([&] {
    auto r = js(l, "return window.__planted === true;");
    return r && *r == true;
  }, 15s, 20ms));
  // Each frame's navigation was asked about, and refused.
  for (const char* u : {"https://frame-one.example/", "https://frame-two.example/x?y=1", "https://frame-three.example/"})
    EXPECT_TRUE(poll_until([&] { return saw_navigation(l, u, shell::NavDecision::Block); }, 15s, 20ms)) << u;
  auto opened = js(l, "return window.__opened === null;");
  EXPECT_TRUE(opened && *opened == true) << "a window.open from a timer got a window";

  // A link clicked by the user goes out, after everything above was decided.
  ASSERT_TRUE(js(l, "const a = document.createElement('a'); a.id = 'clicked'; a.href = 'https://example.com/clicked';"
                    "a.style = 'display:block;position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:99999';"
                    "document.body.append(a); return true;"));
  on_main([] { click_web_view(toplevel_titled_quarn()); });
  EXPECT_TRUE(poll_until([&] { return browsed().find("https://example.com/clicked\n") != std::string::npos; },
                         15s, 20ms)) << browsed();
  std::string now = browsed();
  EXPECT_EQ(now.size() - before.size(), std::string("https://example.com/clicked\n").size()) << now;
  for (const char* u : {"frame-one", "frame-two", "frame-three", "timer.example"})
    EXPECT_EQ(now.find(u), std::string::npos) << now;
  ASSERT_TRUE(js(l, "document.getElementById('clicked').remove();"
                    "document.querySelectorAll('iframe').forEach(e => e.remove()); return true;"));
  EXPECT_EQ(the_app->windows().size(), all.size());
}

// The window system's word that the window is in full screen, or no longer,
// with no change of size (a window that already filled the screen).
void send_full_screen_state(GtkWindow* window, bool on) {
  if (!window) return;
  GdkEvent* ev = gdk_event_new(GDK_WINDOW_STATE);
  ev->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  ev->window_state.send_event = FALSE;
  ev->window_state.changed_mask = GDK_WINDOW_STATE_FULLSCREEN;
  ev->window_state.new_window_state = on ? GDK_WINDOW_STATE_FULLSCREEN : GdkWindowState(0);
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

TEST(WindowsE2E, FullScreenAtTheSameSizeMarksThePage) {
  auto all = labels();
  ASSERT_EQ(all.size(), 1u);
  std::string l = all.at(0);
  ASSERT_TRUE(poll_until([&] { return !href(l).empty(); }, 15s, 20ms));
  auto marked = [&] {
    auto r = js(l, "return document.documentElement.hasAttribute('data-fullscreen');");
    return r && r->is_boolean() ? std::optional<bool>(r->get<bool>()) : std::nullopt;
  };
  ASSERT_EQ(marked(), false);
  on_main([] { send_full_screen_state(toplevel_titled_quarn(), true); });
  EXPECT_TRUE(poll_until([&] { return marked() == true; }, 10s, 20ms));
  on_main([] { send_full_screen_state(toplevel_titled_quarn(), false); });
  EXPECT_TRUE(poll_until([&] { return marked() == false; }, 10s, 20ms));
}

// What a window did, for a failure's message: its navigations (with the
// policy's answer) and finished loads, in order, in ms before now.
std::string history(const std::string& label) {
  std::vector<std::pair<Clock::time_point, std::string>> all;
  for (const auto& s : navigations_of(label))
    all.emplace_back(s.at, std::string(s.decision == shell::NavDecision::Stay ? "go " : "no ") + s.url);
  for (const auto& s : loads_of(label)) all.emplace_back(s.at, "loaded " + s.url);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "\n" + label + " now at " + href(label) + " (" + settled(label) + ")";
  auto now = Clock::now();
  for (std::size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i)
    out += "\n  -" + std::to_string(ms(now - all[i].first)) + " ms " + all[i].second;
  return out;
}

// Whether the window went to the offline page after it was sent to `url`.
bool offline_after(const std::string& label, const std::string& url) {
  std::optional<Clock::time_point> sent;
  for (const auto& s : navigations_of(label)) {
    if (!sent && s.url == url && s.decision == shell::NavDecision::Stay) sent = s.at;
    if (sent && s.at >= *sent && s.url == windows::offline_url()) return true;
  }
  return false;
}

bool saw_navigation_since(const std::string& label, const std::string& url, Clock::time_point since) {
  for (const auto& s : navigations_of(label))
    if (s.at >= since && s.url == url && s.decision == shell::NavDecision::Stay) return true;
  return false;
}

fs::path web_gate() { return world->tmp / "web-port-open"; }
fs::path cut_stop() { return world->tmp / "cut-no-more"; }

// The daemon comes back answering on its socket while its web port does not
// accept yet: the window it sends there, and a window opened then, show the
// offline page with their places kept (never the engine's error page), and
// come back exactly there once the port accepts.
TEST(WindowsE2E, AWebPortLaterThanTheSocketLeavesNoErrorPage) {
  auto all = labels();
  ASSERT_EQ(all.size(), 1u);
  std::string a = all.at(0);
  std::uint16_t p1 = world->port;
  ASSERT_TRUE(poll_until([&] { return href(a).starts_with(windows::daemon_url(p1, "/")); }, 15s, 20ms));
  std::string a_page = page_of(href(a));
  world->stop_daemon();
  ASSERT_TRUE(poll_until([&] { return href(a) == windows::offline_url(); }, 15s, 20ms)) << history(a);

  std::uint16_t p2 = free_port({p1});
  ASSERT_TRUE(world->start_daemon(p2, {{"QUARN_TEST_WEB_GATE", web_gate().string()},
                                       {"QUARN_TEST_CUT_HEAD", "/s/cut-head"},
                                       {"QUARN_TEST_CUT_BODY", "/s/cut-body"},
                                       {"QUARN_TEST_CUT_STOP", cut_stop().string()}}))
      << read_file(world->daemon_log);
  // The offline page's poll sends the window to its page; the port refuses;
  // the window is back on the offline page, not on an error page.
  std::string a_back = windows::daemon_url(p2, a_page);
  ASSERT_TRUE(poll_until([&] { return offline_after(a, a_back); }, 30s, 20ms))
      << "after " << a_back << ": " << href(a);
  EXPECT_EQ(the_app->state<windows::Places>().get(a), a_page);

  // A window opened now: the daemon names its port, the port refuses.
  windows::open_main(*the_app, "/s/late?x=1#z");
  ASSERT_TRUE(poll_until([] { return the_app->windows().size() == 2; }, 10s));
  std::string b = labels().at(1);
  ASSERT_TRUE(poll_until([&] {
    return href(b) == windows::offline_url() && the_app->state<windows::Places>().get(b) == "/s/late?x=1#z";
  }, 30s, 20ms)) << href(b);

  auto opened = Clock::now();
  testing::write_file(web_gate(), "");
  ASSERT_TRUE(poll_until([&] { return saw_navigation_since(a, a_back, opened); }, 30s, 20ms));
  ASSERT_TRUE(poll_until([&] {
    return saw_navigation_since(b, windows::daemon_url(p2, "/s/late?x=1#z"), opened);
  }, 30s, 20ms));
  // Both on the daemon's pages now, signed in (or refused as a second sign-in).
  for (const auto& l : {a, b})
    EXPECT_TRUE(poll_until([&] {
      auto st = settled(l);
      return href(l).starts_with(windows::daemon_url(p2, "/")) && (st == "in" || st == "out");
    }, 30s, 20ms)) << l << " " << href(l) << " " << settled(l);
}

// The web port's connection breaks in the middle of a load while the daemon's
// socket answers on: the window goes to the offline page with its place kept
// and comes back there once loads work again. Broken in the answer's head,
// and after the head and part of the body (the page had committed).
TEST(WindowsE2E, AConnectionBrokenInTheMiddleOfALoadLeavesNoErrorPage) {
  auto all = labels();
  ASSERT_FALSE(all.empty());
  std::string l = all.at(0);
  std::uint16_t p = world->port;
  for (const char* page : {"/s/cut-head?x=1#f", "/s/cut-body?y=2"}) {
    std::error_code ec;
    fs::remove(cut_stop(), ec);
    ASSERT_TRUE(poll_until([&] {
      auto st = settled(l);
      return href(l).starts_with(windows::daemon_url(p, "/")) && (st == "in" || st == "out");
    }, 30s, 20ms)) << href(l);
    std::string want = windows::daemon_url(p, page);
    ASSERT_TRUE(js(l, "location.href = '" + want + "'; return true;"));
    ASSERT_TRUE(poll_until([&] { return offline_after(l, want); }, 30s, 20ms)) << page << history(l);
    EXPECT_EQ(the_app->state<windows::Places>().get(l), page);
    auto mended = Clock::now();
    testing::write_file(cut_stop(), "");
    ASSERT_TRUE(poll_until([&] { return saw_navigation_since(l, want, mended); }, 30s, 20ms))
        << page << history(l);
    EXPECT_TRUE(poll_until([&] {
      auto st = settled(l);
      return href(l) == want && (st == "in" || st == "out");
    }, 30s, 20ms)) << page << ": " << href(l) << " " << settled(l);
  }
}

// Last: it closes the windows the other tests use.
TEST(WindowsE2E, TheHeldFirstWindowOpensOnItsOwnLoginAddress) {
  for (auto& w : the_app->windows()) (void)w.close();
  ASSERT_TRUE(poll_until([] { return the_app->windows().empty(); }, 10s));
  // As a launch opens its first window: held during the daemon start, then
  // opened, on a view made ahead.
  on_main([] { shell::gtk::prepare_window(*the_app); });
  the_app->state<windows::FirstWindow>().hold();
  windows::open_first(*the_app, {});
  ASSERT_TRUE(poll_until([] { return the_app->windows().size() == 1; }, 10s));
  std::string l = labels().at(0);
  std::string home_page = windows::daemon_url(world->port, "/");
  ASSERT_TRUE(poll_until([&] { return href(l) == home_page && settled(l) == "in"; }, 30s, 20ms))
      << href(l) << " " << settled(l);
  // Its first navigation was the login address, and the first page that
  // loaded the signed-in one: no blank page, no sign-in page before it.
  std::string login = windows::daemon_url(world->port, "/login?code=");
  auto navs = navigations_of(l);
  ASSERT_FALSE(navs.empty());
  EXPECT_TRUE(navs.front().url.starts_with(login)) << navs.front().url;
  auto loaded = loads_of(l);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.front().url, home_page);
  EXPECT_EQ(the_app->state<windows::Places>().get(l), "/");
  // Its code is nowhere in what the application or the daemon wrote.
  std::string code = navs.front().url.substr(login.size());
  std::fflush(stderr);
  std::string written = read_file(world->stderr_log) + read_file(world->daemon_log);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(written.find(code), std::string::npos);
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quarn::Env);
  int rc = RUN_ALL_TESTS();
  // The web engine ran on the loop thread, not on this one: its exit-time
  // clean-up must not run here, so the process ends without exit handlers.
  std::fflush(nullptr);
  _exit(rc);
}
