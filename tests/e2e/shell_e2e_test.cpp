// End to end through the GTK backend: real windows, real WebKit pages, the
// real bridge, the shipped-page scheme, single instance, autostart, the
// badge signal and a real notification service on the private session bus.
// Runs under a virtual display (scripts/test.sh: xvfb-run + dbus-run-session).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "e2e_support/page_driver.hpp"
#include "support/support.hpp"

extern char** environ;

namespace quarn::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarn::testing::poll_until;
using quarn::testing::TempDir;

// ---------------------------------------------------------------------------
// A small HTTP server on 127.0.0.1 serving fixed pages, one request per
// connection.

class PageServer {
 public:
  // Listens on 127.0.0.1 and, on the same port, on ::1 when it can (so that
  // "localhost" reaches it whichever address the engine tries first).
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fd6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port_));
    int one = 1;
    ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd6_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(fd6_, 16) != 0) {
      ::close(fd6_);
      fd6_ = -1;
    }
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    release();
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    if (fd6_ >= 0) ::close(fd6_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  void set_page(const std::string& path, const std::string& body) {
    std::lock_guard g(m_);
    pages_[path] = body;
  }
  // While held, requests are read but not answered (a slow server); the
  // count says how many have arrived.
  void hold() {
    std::lock_guard g(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard g(m_);
    held_ = false;
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard g(m_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      pollfd p[3] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}, {fd6_, POLLIN, 0}};
      if (::poll(p, fd6_ >= 0 ? 3 : 2, -1) < 0) continue;
      if (p[0].revents) return;
      for (int i = 1; i < 3; ++i)
        if (p[i].revents & POLLIN) answer(::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  void answer(int c) {
    if (c < 0) return;
    // Connections are served one at a time: one the engine opened ahead and
    // sends nothing on (a second address of "localhost", a preconnect) must
    // not hold the others up.
    timeval idle{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string path = "/";
    if (auto sp = req.find(' '); sp != std::string::npos)
      path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    path = path.substr(0, path.find('?'));
    std::string body, status = "200 OK";
    {
      std::unique_lock g(m_);
      ++requests_;
      cv_.wait_for(g, std::chrono::seconds(60), [&] { return !held_; });
      auto it = pages_.find(path);
      if (it == pages_.end()) {
        status = "404 Not Found";
      } else {
        body = it->second;
      }
    }
    std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
                       "Content-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
    (void)!::write(c, resp.data(), resp.size());
    ::close(c);
  }
  std::map<std::string, std::string> pages_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  int requests_ = 0;
  int fd_ = -1;
  int fd6_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The application under test: the real embedded context plus a test command
// "probe", the GTK backend, test command handlers, single instance.

struct Calls {
  std::mutex m;
  std::map<std::string, int> count;
  json runtime_info = {{"bundled", false}, {"build", nullptr}, {"problem", nullptr}};
  std::vector<std::vector<std::string>> launches;
  int seen(const std::string& c) {
    std::lock_guard g(m);
    return count[c];
  }
};

Calls* calls = nullptr;
App* the_app = nullptr;
TempDir* home = nullptr;

bool test_handler(const App& app, const Invocation& inv) {
  {
    std::lock_guard g(calls->m);
    ++calls->count[inv.command];
  }
  if (inv.command == "probe") {
    if (inv.args.contains("raw")) {
      // A text from outside that is not UTF-8 (a file name, say).
      inv.respond.resolve(std::string("caf\xe9.txt"));
      return true;
    }
    inv.respond.resolve({{"window", inv.window.label()}, {"args", inv.args}, {"page", inv.page}});
  } else if (inv.command == "runtime_info") {
    std::lock_guard g(calls->m);
    inv.respond.resolve(calls->runtime_info);
  } else if (inv.command == "daemon_status") {
    inv.respond.resolve(false);
  } else if (inv.command == "start_daemon") {
    app.spawn([r = inv.respond] { r.reject("no daemon in this test"); });
  } else if (inv.command == "install_service") {
    inv.respond.resolve("installed for the test");
  } else {
    return false;
  }
  return true;
}

class ShellEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    home = new TempDir();
    setenv("HOME", home->path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home->path() / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home->path() / "cache").c_str(), 1);
    fs::create_directories(home->path() / "run");
    fs::permissions(home->path() / "run", fs::perms::owner_all);
    calls = new Calls();
    auto started = std::make_shared<std::promise<bool>>();
    loop_.start([started] {
      auto ctx = Context::build(embedded_files());
      if (!ctx) {
        started->set_value(false);
        return;
      }
      ctx->manifest.push_back({"allow-probe", {"probe"}, {}});
      Builder b(std::move(*ctx));
      b.invoke_handler(test_handler)
          .autostart({"--autostart"})
          .single_instance([](const App&, const std::vector<std::string>& args, const std::string& cwd) {
            std::lock_guard g(calls->m);
            auto v = args;
            v.push_back(cwd);
            calls->launches.push_back(v);
          })
          .setup([started](const App&) -> Status {
            started->set_value(true);
            return {};
          });
      auto app = b.build(gtk::make_backend(), {});
      if (!app) {
        started->set_value(false);
        return;
      }
      the_app = new App(*app);
      run(*app, [](const App&, RunEvent& ev) {
        if (!ev.code) ev.prevent_exit();
      });
    });
    ok_ = started->get_future().get();
    ASSERT_TRUE(ok_) << "the GTK application did not start (is there a display?)";
  }
  void TearDown() override {
    loop_.stop(the_app);
  }

 private:
  quarn::testing::LoopThread loop_;
  bool ok_ = false;
};

// Runs `fn` on the main thread and waits for it.
template <class Fn>
void on_main(Fn fn) {
  quarn::testing::on_main_of(*the_app, fn);
}

// Evaluates an async function body in the window's top frame.
Result<json> eval(const std::string& label, const std::string& body,
                std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  return quarn::testing::eval_in(*the_app, label, body, wait);
}

// Waits until the window shows `url` (a prefix) and its document is complete.
bool loaded(const std::string& label, const std::string& url) {
  return poll_until(
      [&] {
        auto r = eval(label, "return location.href + ' ' + document.readyState;", testing::kPollRead);
        return r && r->is_string() && r->get<std::string>().starts_with(url) &&
               r->get<std::string>().ends_with(" complete");
      },
      20s, 100ms);
}

std::string open(const std::string& url) {
  static int seq = 0;
  std::string label = "e2e-" + std::to_string(++seq);
  on_main([&] {
    WindowSettings s;
    s.label = label;
    s.url = url;
    s.title = "Quarn";
    s.inner_size = {900, 640};
    ASSERT_TRUE(the_app->build_window(s));
  });
  return label;
}

const char* kCall =
    "try { return {ok: await window.__QUARN_IPC__.invoke('probe', {x: 1})}; }"
    " catch (e) { return {err: e}; }";

Capability grant(int port) {
  return Capability{"test-" + std::to_string(port), false,
                    {"http://127.0.0.1:" + std::to_string(port)}, {"*"}, {"allow-probe"}, {}};
}

// ---------------------------------------------------------------------------

TEST(ShellE2E, RemotePageReachesCommandsOnlyAfterItsGrant) {
  PageServer a(std::map<std::string, std::string>{{"/", "<!doctype html><title>a</title><p>a</p>"}});
  PageServer b(std::map<std::string, std::string>{{"/", "<!doctype html><title>b</title><p>b</p>"}});
  std::string base = "http://127.0.0.1:" + std::to_string(a.port());
  auto label = open(base + "/");
  ASSERT_TRUE(loaded(label, base + "/"));

  auto before = eval(label, kCall);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["err"], refused_text("probe")) << before->dump();
  EXPECT_EQ(calls->seen("probe"), 0);

  ASSERT_TRUE(the_app->add_capability(grant(a.port())));
  auto after = eval(label, kCall);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["ok"]["window"], label) << after->dump();
  EXPECT_EQ((*after)["ok"]["args"]["x"], 1);

  // Any path of the granted origin; not another port, not "localhost".
  on_main([&] { (void)the_app->window(label)->navigate(base + "/deeper/page?q=1#f"); });
  ASSERT_TRUE(loaded(label, base + "/deeper/page"));
  EXPECT_TRUE((*eval(label, kCall)).contains("ok"));

  std::string other = "http://127.0.0.1:" + std::to_string(b.port()) + "/";
  on_main([&] { (void)the_app->window(label)->navigate(other); });
  ASSERT_TRUE(loaded(label, other));
  EXPECT_EQ((*eval(label, kCall))["err"], refused_text("probe"));

  std::string by_name = "http://localhost:" + std::to_string(a.port()) + "/";
  on_main([&] { (void)the_app->window(label)->navigate(by_name); });
  ASSERT_TRUE(loaded(label, by_name));
  EXPECT_EQ((*eval(label, kCall))["err"], refused_text("probe"));
  EXPECT_EQ(calls->seen("probe"), 2);

  on_main([&] { (void)the_app->window(label)->close(); });
}

// Frames get no bridge: neither a same-origin nor a cross-origin frame in a
// granted page reaches a command, not even by posting to the handler itself.
TEST(ShellE2E, FramesAreRefused) {
  const std::string child = R"(<!doctype html><script>
(async () => {
  const r = {origin: location.origin, hasIpc: typeof window.__QUARN_IPC__ !== 'undefined'};
  try {
    r.direct = await window.webkit.messageHandlers.quarn.postMessage(
        JSON.stringify({t: 'guess', c: 'probe', a: {}}));
  } catch (e) { r.direct = 'threw: ' + e; }
  parent.postMessage(r, '*');
})();
</script>)";
  PageServer other(std::map<std::string, std::string>{{"/child", child}});
  PageServer a(std::map<std::string, std::string>{{"/child", child}});
  a.set_page("/frames", "<!doctype html><script>window.__results = [];"
                        "addEventListener('message', e => window.__results.push(e.data));</script>"
                        "<iframe src='/child'></iframe><iframe src='http://127.0.0.1:" +
                            std::to_string(other.port()) + "/child'></iframe>");
  ASSERT_TRUE(the_app->add_capability(grant(a.port())));
  ASSERT_TRUE(the_app->add_capability(grant(other.port())));
  std::string base = "http://127.0.0.1:" + std::to_string(a.port());
  int probes = calls->seen("probe");
  auto label = open(base + "/frames");
  ASSERT_TRUE(loaded(label, base + "/frames"));
  json results;
  ASSERT_TRUE(poll_until(
      [&] {
        auto r = eval(label, "return window.__results;");
        if (r && r->is_array() && r->size() == 2) results = *r;
        return results.size() == 2;
      },
      20s, 100ms));
  for (const auto& r : results) {
    EXPECT_FALSE(r["hasIpc"].get<bool>()) << r.dump();
    EXPECT_NE(r["direct"].dump().find("answers only the top-level page"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(calls->seen("probe"), probes) << "no frame reached the handler";
  // The top-level page itself still reaches the command.
  EXPECT_TRUE((*eval(label, kCall)).contains("ok"));
  on_main([&] { (void)the_app->window(label)->close(); });
}

// A page of another origin is about to be replaced by a granted address (a
// slow one: the new document does not commit for a while), and calls a
// command before the new document is there. The call comes from the old
// document and is refused, whether the page started the navigation itself or
// the application did (then the web view names the new address at once).
TEST(ShellE2E, NavigatingPageIsJudgedByItsOwnDocument) {
  PageServer evil(std::map<std::string, std::string>{{"/", "<!doctype html><title>e</title><p>e</p>"}});
  PageServer target(std::map<std::string, std::string>{{"/", "<!doctype html><title>t</title><p>t</p>"}});
  ASSERT_TRUE(the_app->add_capability(grant(target.port())));
  std::string from = "http://127.0.0.1:" + std::to_string(evil.port()) + "/";
  std::string to = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  auto label = open(from);
  ASSERT_TRUE(loaded(label, from));
  int probes = calls->seen("probe");

  struct Start {
    const char* name;
    std::function<void()> navigate;
  };
  const Start starts[] = {
      {"by the page", [&] { ASSERT_TRUE(eval(label, "location.href = " + json(to).dump() + "; return 1;")); }},
      {"by the application", [&] { on_main([&] { (void)the_app->window(label)->navigate(to); }); }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    target.hold();
    int requests = target.requests();
    start.navigate();
    // The navigation has started: the request is at the server, unanswered.
    ASSERT_TRUE(poll_until([&] { return target.requests() > requests; }, 20s));
    auto r = eval(label, std::string("return {href: location.href, call: await (async () => {") + kCall + "})()};");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["href"], from) << "the old document answered";
    EXPECT_EQ((*r)["call"]["err"], refused_text("probe")) << r->dump();
    EXPECT_EQ(calls->seen("probe"), probes);
    EXPECT_EQ(the_app->window(label)->url(), from) << "url() names the document shown";

    target.release();
    ASSERT_TRUE(loaded(label, to));
    auto after = eval(label, kCall);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["ok"]["page"], to) << after->dump();
    EXPECT_EQ(the_app->window(label)->url(), to);
    probes = calls->seen("probe");

    on_main([&] { (void)the_app->window(label)->navigate(from); });
    ASSERT_TRUE(loaded(label, from));
  }
  on_main([&] { (void)the_app->window(label)->close(); });
}

// Page script cannot see the bridge's token: not through a getter on
// Object.prototype.toJSON (which JSON.stringify consults for every object),
// nor by replacing JSON.stringify, both set up before the call.
TEST(ShellE2E, BridgeTokenIsOutOfReachOfPageScript) {
  PageServer a(std::map<std::string, std::string>{{"/", "<!doctype html><title>a</title><p>a</p>"}});
  ASSERT_TRUE(the_app->add_capability(grant(a.port())));
  std::string base = "http://127.0.0.1:" + std::to_string(a.port()) + "/";
  auto label = open(base);
  ASSERT_TRUE(loaded(label, base));
  auto r = eval(label, R"JS(
    const seen = [];
    const keys = (o) => { try { return Object.keys(o).join(','); } catch (e) { return '?'; } };
    Object.defineProperty(Object.prototype, 'toJSON', {
      configurable: true, get() { seen.push('toJSON:' + keys(this)); return undefined; }
    });
    const stringify = JSON.stringify;
    JSON.stringify = function (v) { seen.push('stringify:' + keys(Object(v))); return stringify.apply(this, arguments); };
    let call;
    try { call = {ok: await window.__QUARN_IPC__.invoke('probe', {x: 1})}; } catch (e) { call = {err: String(e)}; }
    delete Object.prototype.toJSON;
    JSON.stringify = stringify;
    return {call, seen};
  )JS");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["call"]["ok"]["args"]["x"], 1) << r->dump();
  for (const auto& s : (*r)["seen"]) {
    EXPECT_EQ(s.get<std::string>().find("stringify"), std::string::npos) << s;
    EXPECT_EQ(s.get<std::string>().find("t,"), std::string::npos) << "the message object reached page script: " << s;
  }
  on_main([&] { (void)the_app->window(label)->close(); });
}

// An answer holding bytes that are not UTF-8 reaches the page, with U+FFFD
// in their place.
TEST(ShellE2E, AnswerWithTextThatIsNotUtf8) {
  PageServer a(std::map<std::string, std::string>{{"/", "<!doctype html><title>a</title><p>a</p>"}});
  ASSERT_TRUE(the_app->add_capability(grant(a.port())));
  std::string base = "http://127.0.0.1:" + std::to_string(a.port()) + "/";
  auto label = open(base);
  ASSERT_TRUE(loaded(label, base));
  auto r = eval(label, "return await window.__QUARN_IPC__.invoke('probe', {raw: true});");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "caf\uFFFD.txt");
  on_main([&] { (void)the_app->window(label)->close(); });
}

std::string text_of(const std::string& label) {
  auto r = eval(label, "return document.body.innerText;");
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string snapshot_to(const std::string& label, const std::string& name) {
  fs::path out = quarn::testing::build_dir() / "e2e-screenshots" / name;
  fs::create_directories(out.parent_path());
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  on_main([&] { gtk::snapshot(*the_app, label, out.string(), [p](Status s) { p->set_value(s); }); });
  EXPECT_EQ(f.wait_for(15s), std::future_status::ready);
  auto st = f.get();
  EXPECT_TRUE(st) << st.error();
  return out.string();
}

// The offline page from the shipped scheme: its texts, its buttons reaching
// the (test) command handlers, and its light and dark appearance.
TEST(ShellE2E, OfflinePageFromTheScheme) {
  auto label = open(local_url());
  ASSERT_TRUE(loaded(label, "quarn://localhost/index.html"));
  EXPECT_EQ(*eval(label, "return document.title;"), "Quarn");
  ASSERT_TRUE(poll_until([&] { return calls->seen("daemon_status") >= 1 && calls->seen("runtime_info") >= 1; }, 10s));
  std::string text = text_of(label);
  EXPECT_NE(text.find("Quarn isn’t running"), std::string::npos) << text;
  EXPECT_NE(text.find("Your agents are safe: sessions keep running without it. Start it to get back to them."),
            std::string::npos);
  EXPECT_NE(text.find("Install as a service"), std::string::npos);
  EXPECT_EQ(*eval(label, "return document.body.hasAttribute('data-quarn-drag-region');"), true);

  // Another host of the scheme serves nothing; the page never reaches
  // daemon commands.
  EXPECT_EQ((*eval(label, "try { await window.__QUARN_IPC__.invoke('sign_in', {}); return 'reached'; }"
                          " catch (e) { return e; }")),
            refused_text("sign_in"));
  // Its two window permissions: the maximise toggle of the drag region.
  EXPECT_EQ(*eval(label, "return await window.__QUARN_IPC__.invoke('shell:toggle_maximize', {});"), nullptr);

  const char* click_by_text =
      "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === text);"
      "if (!b) return 'missing'; b.click(); return 'clicked';";
  auto click = [&](const std::string& text) {
    return eval(label, "const text = " + json(text).dump() + ";" + click_by_text);
  };
  EXPECT_EQ(*click("Start"), "clicked");
  ASSERT_TRUE(poll_until([&] { return calls->seen("start_daemon") == 1; }, 10s));
  ASSERT_TRUE(poll_until([&] { return text_of(label).find("no daemon in this test") != std::string::npos; }, 10s))
      << text_of(label);

  EXPECT_EQ(*click("Install as a service"), "clicked");
  ASSERT_TRUE(poll_until([&] { return text_of(label).find("Click again to confirm.") != std::string::npos; }, 10s));
  EXPECT_EQ(calls->seen("install_service"), 0) << "one click only arms the button";
  EXPECT_EQ(*click("Install and start at login?"), "clicked");
  ASSERT_TRUE(poll_until([&] { return calls->seen("install_service") == 1; }, 10s));
  ASSERT_TRUE(poll_until([&] { return text_of(label).find("installed for the test") != std::string::npos; }, 10s));

  // A copy with its runtime: no install button, the "starts by itself" line.
  {
    std::lock_guard g(calls->m);
    calls->runtime_info = {{"bundled", true}, {"build", "0.1.24+test"}, {"problem", nullptr}};
  }
  on_main([&] { (void)the_app->window(label)->navigate(local_url()); });
  ASSERT_TRUE(loaded(label, "quarn://localhost/index.html"));
  ASSERT_TRUE(poll_until([&] { return text_of(label).find("Quarn starts by itself when you open the app.") != std::string::npos; }, 10s))
      << text_of(label);
  EXPECT_EQ(text_of(label).find("Install as a service"), std::string::npos);

  // Light and dark appearance.
  {
    std::lock_guard g(calls->m);
    calls->runtime_info = {{"bundled", false}, {"build", nullptr}, {"problem", nullptr}};
  }
  on_main([&] { (void)the_app->window(label)->navigate(local_url()); });
  ASSERT_TRUE(loaded(label, "quarn://localhost/index.html"));
  EXPECT_EQ(*eval(label, "return matchMedia('(prefers-color-scheme: dark)').matches;"), false);
  EXPECT_EQ(*eval(label, "return getComputedStyle(document.body).backgroundColor;"), "rgb(250, 250, 250)");
  snapshot_to(label, "offline-light.png");

  on_main([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr); });
  on_main([&] { (void)the_app->window(label)->navigate(local_url()); });
  ASSERT_TRUE(loaded(label, "quarn://localhost/index.html"));
  ASSERT_TRUE(poll_until([&] { return eval(label, "return matchMedia('(prefers-color-scheme: dark)').matches;") == json(true); }, 10s));
  EXPECT_EQ(*eval(label, "return getComputedStyle(document.body).backgroundColor;"), "rgb(22, 24, 29)");
  snapshot_to(label, "offline-dark.png");
  on_main([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });
  on_main([&] { (void)the_app->window(label)->close(); });
}

// The application menu and the tray item on the GTK backend: a menu with
// accelerators and predefined items installs on the open windows, a menu
// with a malformed accelerator is refused, and the tray item takes its text,
// tooltip and menu.
TEST(ShellE2E, MenusAndTray) {
  auto label = open(local_url());
  Menu menu{{{"Quarn",
              {MenuItem::standard(Predefined::About), MenuItem::separator(),
               MenuItem::standard(Predefined::Services), MenuItem::separator(),
               MenuItem::standard(Predefined::Quit)}},
             {"File",
              {MenuItem::item("app:new-window", "New Window", "CmdOrCtrl+N"), MenuItem::separator(),
               MenuItem::item("app:close-window", "Close Window", "CmdOrCtrl+Shift+W")}},
             {"Edit", {MenuItem::standard(Predefined::Undo), MenuItem::standard(Predefined::Copy)}},
             {"Window", {MenuItem::standard(Predefined::Minimize), MenuItem::standard(Predefined::Maximize, "Zoom")}}}};
  Status st;
  on_main([&] { st = the_app->set_menu(menu); });
  EXPECT_TRUE(st) << st.error();
  Menu bad{{{"File", {MenuItem::item("x", "X", "Hyper+X")}}}};
  on_main([&] { st = the_app->set_menu(bad); });
  EXPECT_FALSE(st);

  const std::string* icon = the_app->resource("icons/tray.png");
  ASSERT_NE(icon, nullptr);
  // The icon lives in one folder per user under the runtime folder, kept
  // from launch to launch, so launches leave no folders behind. Someone
  // planted a link at the icon's name in it: the icon replaces the link,
  // and the link's target stays as it was.
  fs::path run = home->path() / "run";
  fs::path dir = run / ("quarn-tray-" + std::to_string(::getuid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  quarn::testing::write_file(home->path() / "victim", "untouched");
  // A template glyph is published drawn for the colour scheme; with no
  // settings portal on this bus, the outlined drawing.
  const std::string file = "e2e-tray-icon-outline.png";
  fs::create_symlink(home->path() / "victim", dir / file);
  on_main([&] {
    TraySettings t;
    t.id = "e2e-tray";
    t.icon_png = *icon;
    t.icon_template = true;
    t.tooltip = "Quarn";
    t.menu = {MenuItem::item("tray:open", "Open Quarn"), MenuItem::separator(),
              MenuItem::item("tray:none", "Nothing needs you", "", false)};
    st = the_app->build_tray(t);
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(quarn::testing::read_file(home->path() / "victim"), "untouched");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / file)));
  std::string drawn = quarn::testing::read_file(dir / file);
  EXPECT_EQ(drawn.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(drawn, *icon) << "the black template is drawn again, not published as it is";
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  std::vector<std::string> trays;
  for (const auto& d : fs::directory_iterator(run))
    if (d.path().filename().string().starts_with("quarn-tray-")) trays.push_back(d.path().filename().string());
  EXPECT_EQ(trays, std::vector<std::string>{dir.filename().string()});
  std::vector<std::string> in_dir;
  for (const auto& d : fs::directory_iterator(dir)) in_dir.push_back(d.path().filename().string());
  EXPECT_EQ(in_dir, std::vector<std::string>{file}) << "no temporary file stays";
  auto tray = the_app->tray("e2e-tray");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->set_title("\u25b8" "2 \u25cf" "1"));
  EXPECT_TRUE(tray->set_tooltip("Quarn: 2 working \u00b7 1 needs you"));
  EXPECT_TRUE(tray->set_menu({MenuItem::item("tray:quit", "Quit Quarn")}));
  on_main([] {});
  on_main([&] { (void)the_app->window(label)->close(); });
}

// The folder chooser: it opens at the start folder, modal to the window,
// and answers the chosen folder, or nothing when cancelled.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  g_list_free(tops);
  return found;
}

TEST(ShellE2E, FolderChooser) {
  TempDir start;
  fs::create_directories(start / "project");
  auto label = open(local_url());
  std::vector<std::optional<fs::path>> answers;
  std::mutex m;
  auto ask = [&](std::optional<fs::path> from) {
    on_main([&, from] {
      the_app->pick_folder(the_app->window(label), {"Choose a project folder", "Add Project", from, true},
                           [&](std::optional<fs::path> p) {
                             std::lock_guard g(m);
                             answers.push_back(p);
                           });
    });
  };
  ask(start.path());
  std::string folder;
  ASSERT_TRUE(poll_until([&] {
    bool shown = false;
    on_main([&] {
      if (auto* c = open_chooser()) {
        shown = true;
        if (char* f = gtk_file_chooser_get_current_folder(c)) {
          folder = f;
          g_free(f);
        }
      }
    });
    return shown && !folder.empty();
  }, 10s));
  EXPECT_EQ(folder, start.path().string());
  // The user goes into "project" and accepts.
  on_main([&] { gtk_file_chooser_set_current_folder(open_chooser(), (start / "project").c_str()); });
  ASSERT_TRUE(poll_until([&] {
    std::string now;
    on_main([&] {
      if (char* f = gtk_file_chooser_get_current_folder(open_chooser())) {
        now = f;
        g_free(f);
      }
    });
    return now == (start / "project").string();
  }, 10s));
  on_main([&] { gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_ACCEPT); });
  ASSERT_TRUE(poll_until([&] { std::lock_guard g(m); return answers.size() == 1; }, 10s));
  EXPECT_EQ(answers[0], start / "project");

  ask(std::nullopt);
  ASSERT_TRUE(poll_until([&] {
    bool shown = false;
    on_main([&] { shown = open_chooser() != nullptr; });
    return shown;
  }, 10s));
  on_main([&] { gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(poll_until([&] { std::lock_guard g(m); return answers.size() == 2; }, 10s));
  EXPECT_FALSE(answers[1]);
  on_main([&] { (void)the_app->window(label)->close(); });
}

// A program started with `env` (KEY=VALUE entries added to ours).
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(key); });
    if (!replaced) all.push_back(entry);
  }
  for (const auto& e : env) all.push_back(e);
  std::vector<std::string> args = argv;
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : all) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  poll_until(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return code.has_value();
      },
      limit, 50ms);
  return code;
}

fs::path desktop_exe() { return quarn::testing::build_dir() / "src" / "quarn-desktop"; }

// A second launch of the real program hands its arguments and working folder
// to the running instance (this test process) and ends with status 0.
TEST(ShellE2E, SecondLaunchReachesTheFirstInstance) {
  TempDir cwd;
  std::string exe = desktop_exe().string();
  pid_t pid;
  {
    auto old = fs::current_path();
    fs::current_path(cwd.path());
    pid = start({exe, "--from-second", "x y"}, {});
    fs::current_path(old);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 20s), 0);
  ASSERT_TRUE(poll_until([&] { std::lock_guard g(calls->m); return !calls->launches.empty(); }, 10s));
  {
    std::lock_guard g(calls->m);
    EXPECT_EQ(calls->launches.back(), (std::vector<std::string>{"--from-second", "x y", cwd.path().string()}));
  }

  // An argument and a working folder that are not UTF-8 (any bytes are
  // valid in Linux file names) reach the first instance too.
  fs::path odd = cwd / "caf\xe9";
  fs::create_directory(odd);
  {
    auto old = fs::current_path();
    fs::current_path(odd);
    pid = start({exe, "r\xe9sum\xe9.txt"}, {});
    fs::current_path(old);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 20s), 0);
  ASSERT_TRUE(poll_until([&] { std::lock_guard g(calls->m); return calls->launches.size() >= 2; }, 10s));
  std::lock_guard g(calls->m);
  EXPECT_EQ(calls->launches.back(),
            (std::vector<std::string>{"r\uFFFDsum\uFFFD.txt", (cwd / "caf\uFFFD").string()}));
}

// The real program: a first launch keeps running (window on the offline
// page, tray item), a second launch with the same runtime folder ends.
TEST(ShellE2E, RealProgramKeepsOneInstance) {
  TempDir other;
  fs::create_directories(other / "run");
  fs::permissions(other / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + other.path().string(),
                                  "XDG_RUNTIME_DIR=" + (other / "run").string()};
  pid_t first = start({desktop_exe().string()}, env);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(poll_until([&] { return fs::exists(other / "run" / "dev.quarn.desktop.sock"); }, 20s));
  pid_t second = start({desktop_exe().string()}, env);
  EXPECT_EQ(wait_exit(second, 20s), 0);
  EXPECT_FALSE(wait_exit(first, 500ms)) << "the first instance keeps running";
  ::kill(first, SIGTERM);
  wait_exit(first, 10s);
}

TEST(ShellE2E, AutostartEntryWrittenAndRemoved) {
  fs::path entry = home->path() / "config" / "autostart" / "quarn-desktop.desktop";
  auto& a = the_app->autostart();
  ASSERT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  auto text = quarn::testing::read_file(entry);
  auto self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Exec=" + self + " --autostart\n"), std::string::npos) << text;
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(a.is_enabled(), false);
}

// The badge goes out as the launcher-entry signal on the session bus.
TEST(ShellE2E, BadgeSignal) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) GTEST_SKIP() << "no session bus";
  struct Seen {
    std::mutex m;
    std::vector<std::pair<gint64, bool>> updates;
  } seen;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  guint sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        auto* s = static_cast<Seen*>(p);
        const gchar* uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        gint64 count = 0;
        gboolean visible = FALSE;
        g_variant_lookup(props, "count", "x", &count);
        g_variant_lookup(props, "count-visible", "b", &visible);
        g_variant_unref(props);
        std::lock_guard g(s->m);
        s->updates.emplace_back(count, visible);
      },
      &seen, nullptr);
  g_main_context_pop_thread_default(ctx);
  the_app->set_badge("3");
  the_app->set_badge(std::nullopt);
  bool got = poll_until(
      [&] {
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        std::lock_guard g(seen.m);
        return seen.updates.size() >= 2;
      },
      10s);
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_object_unref(bus);
  g_main_context_unref(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(seen.updates[0], (std::pair<gint64, bool>{3, true}));
  EXPECT_EQ(seen.updates[1], (std::pair<gint64, bool>{0, false}));
}

// A waiting notification through a real notification service: closing it
// on the service answers the waiting caller.
TEST(ShellE2E, NotificationThroughTheService) {
  const char* daemon = "/usr/lib/notification-daemon/notification-daemon";
  if (!fs::exists(daemon)) GTEST_SKIP() << "no notification service installed";
  pid_t service = start({daemon, "--replace"}, {});
  ASSERT_GT(service, 0);
  auto call = [](const char* method, GVariant* args) -> GVariant* {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications",
                                              "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    return r;
  };
  ASSERT_TRUE(poll_until([&] {
    GVariant* r = call("GetServerInformation", nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }, 10s));
  std::promise<Result<NotifyAnswer>> answer;
  auto f = answer.get_future();
  std::thread t([&] { answer.set_value(the_app->notify({"Quarn", "A test notification", true, ""})); });
  // The service numbers notifications from 1; closing it answers the caller.
  ASSERT_TRUE(poll_until([&] {
    GVariant* r = call("CloseNotification", g_variant_new("(u)", 1u));
    if (r) g_variant_unref(r);
    return f.wait_for(200ms) == std::future_status::ready;
  }, 10s));
  t.join();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, NotifyAnswer::Closed);

  // A waiting notification whose answer is handed back: nothing blocks, and
  // the answer arrives once the service closes it.
  std::promise<NotifyAnswer> handed;
  auto h = handed.get_future();
  Notification n{"Quarn", "Handed back", true, ""};
  n.answered = [&handed](NotifyAnswer a) { handed.set_value(a); };
  auto posted = the_app->notify(n);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(*posted, NotifyAnswer::None);
  ASSERT_TRUE(poll_until([&] {
    GVariant* r = call("CloseNotification", g_variant_new("(u)", 2u));
    if (r) g_variant_unref(r);
    return h.wait_for(200ms) == std::future_status::ready;
  }, 10s));
  EXPECT_EQ(h.get(), NotifyAnswer::Closed);
  ::kill(service, SIGTERM);
  wait_exit(service, 5s);
}

}  // namespace
}  // namespace quarn::shell


int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quarn::shell::ShellEnv);
  int rc = RUN_ALL_TESTS();
  // The web engine ran on the loop thread, not on this one: its exit-time
  // clean-up must not run here, so the process ends without exit handlers.
  std::fflush(nullptr);
  _exit(rc);
}
