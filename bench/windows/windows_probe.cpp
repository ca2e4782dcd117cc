// Quarn's side of the windows benchmarks, built as `main` builds the
// application (state records, handlers, the set-up step) on the GTK backend:
//   bench_windows_quarn signin       start-up against a running daemon (home
//                                    from QUARN_HOME), the first window
//                                    opened as after the daemon start:
//                                    "setup", "window", "first-page",
//                                    "login" and "loaded" (the signed-in page
//                                    has finished loading)
//   bench_windows_quarn bridge N     on the offline page (no daemon): N round
//                                    trips of `runtime_info` through the
//                                    bridge and N bare script-message round
//                                    trips in the same page, and N calls the
//                                    permission table refuses; means in µs
//   bench_windows_quarn windows N    N windows on QUARN_BENCH_URL (default the
//                                    offline page), opened one after another;
//                                    "window K" when the K-th has loaded
// The first two end by themselves; `windows` runs until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "shell/core.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "stamp.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace {

using namespace quarn;

shell::App* the_app = nullptr;
std::string mode;
int count = 1;
std::atomic<bool> login_seen{false};
bool first_page = false;
bool window_seen = false;

WebKitWebView* find_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k && !found; k = k->next) found = find_view(GTK_WIDGET(k->data));
  g_list_free(kids);
  return found;
}

WebKitWebView* some_view() {
  WebKitWebView* v = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !v; l = l->next) v = find_view(GTK_WIDGET(l->data));
  g_list_free(all);
  return v;
}

void run_bridge(const std::string& label) {
  WebKitWebView* view = some_view();
  if (!view) std::exit(3);
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":{}}");
                     webkit_script_message_reply_return_value(reply, v);
                     g_object_unref(v);
                     return TRUE;
                   }),
                   nullptr);
  std::string body =
      "const per = Math.max(1, Math.round(" + std::to_string(count) + " / 18)), N = per * 18;"
      // The page's clock is coarse: time whole runs of calls, in rounds
      // whose order turns every round (the run that goes first in a round
      // fares differently).
      "const runs = {"
      "  q: async () => { for (let i = 0; i < per; i++) await window.__QUARN_IPC__.invoke('runtime_info', {}); },"
      "  b: async () => { for (let i = 0; i < per; i++)"
      "    JSON.parse(await window.webkit.messageHandlers.bare.postMessage(JSON.stringify({c: 'x', a: {}}))); },"
      // The bridge alone: a call the permission table refuses before any
      // command runs.
      "  r: async () => { for (let i = 0; i < per; i++) await window.__QUARN_IPC__.invoke('sign_in', {}).catch(() => 0); },"
      "};"
      "const sum = {q: 0, b: 0, r: 0};"
      "const orders = [['q', 'b', 'r'], ['b', 'r', 'q'], ['r', 'q', 'b']];"
      "for (let round = 0; round < 18; round++) {"
      "  for (const k of orders[round % 3]) { const t = performance.now(); await runs[k](); sum[k] += performance.now() - t; }"
      "}"
      "return {quarn_us: 1000 * sum.q / N, bare_us: 1000 * sum.b / N, refused_us: 1000 * sum.r / N, ratio: sum.q / sum.b};";
  shell::gtk::evaluate(*the_app, label, body, [](Result<std::string> r) {
    std::printf("%s\n", r ? r->c_str() : r.error().c_str());
    std::fflush(stdout);
    std::_Exit(r ? 0 : 1);
  });
}

// Wraps the hooks of the windows the set-up step opens (main thread).
void watch() {
  static std::set<std::string> wrapped;
  for (auto& [label, s] : the_app->core().window_settings) {
    if (!wrapped.insert(label).second) continue;
    if (!window_seen) {
      window_seen = true;
      stamp("window");
    }
    auto nav = s.on_navigation;
    s.on_navigation = [nav](const shell::Navigation& n) {
      if (n.url.find("/login?code=") != std::string::npos && !login_seen.exchange(true)) stamp("login");
      return nav(n);
    };
    auto load = s.on_page_load;
    s.on_page_load = [label, load](const shell::Window& w, const std::string& url) {
      load(w, url);
      if (!first_page) {
        first_page = true;
        stamp("first-page");
      }
      if (mode == "bridge" && url == windows::offline_url()) {
        static bool once = false;
        if (!once) {
          once = true;
          run_bridge(label);
        }
      }
      auto a = windows::parse_address(url);
      if (mode == "signin" && login_seen && a && a->path == "/") {
        stamp("loaded");
        std::fflush(nullptr);
        std::_Exit(0);
      }
    };
  }
}

void open_next(const shell::App& app, int k) {
  const char* url = std::getenv("QUARN_BENCH_URL");
  auto s = windows::window_settings(app, windows::next_label(), url ? url : windows::offline_url());
  auto load = s.on_page_load;
  s.on_page_load = [load, k, done = std::make_shared<bool>(false)](const shell::Window& w, const std::string& u) {
    load(w, u);
    if (*done) return;
    *done = true;
    stamp("window " + std::to_string(k));
    // The driver reads the memory 2 s after each window; the next one
    // follows after 3 s.
    if (k < count) {
      auto app = new shell::App(w.app());
      g_timeout_add(3000, +[](gpointer p) -> gboolean {
        std::unique_ptr<shell::App> a(static_cast<shell::App*>(p));
        static int next = 2;
        open_next(*a, next++);
        return G_SOURCE_REMOVE;
      }, app);
    }
  };
  (void)app.build_window(s);
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "";
  if (argc > 2) count = std::atoi(argv[2]);
  if (mode != "signin" && mode != "bridge" && mode != "windows") return 2;
  auto ctx = shell::Context::build(shell::embedded_files());
  if (!ctx) return 101;
  shell::Builder builder(std::move(*ctx));
  manage_states(builder);
  builder.autostart({"--autostart"})
      .on_window_event(on_window_event)
      .invoke_handler(handle_command)
      .setup([](const shell::App& app) -> Status {
        the_app = new shell::App(app);
        stamp("setup");
        if (mode == "windows") {
          MAIN_THREAD.set(std::this_thread::get_id());
          // A daemon page stays in the window only once its port is granted.
          const char* url = std::getenv("QUARN_BENCH_URL");
          if (auto a = windows::parse_address(url ? url : ""); a && a->scheme == "http")
            (void)windows::grant_origin(app, *a->effective_port());
          open_next(app, 1);
          return {};
        }
        // The windows are built after the daemon ping on a worker: watch for
        // them from the main loop.
        g_timeout_add(1, +[](gpointer) -> gboolean {
          watch();
          return G_SOURCE_CONTINUE;
        }, nullptr);
        if (mode == "bridge") return setup(app, LaunchInputs{});
        // The probe lies outside a bundle: the set-up step runs as after a
        // login-item launch (no window of its own), and the first window
        // opens as the first-window thread opens it once the daemon (already
        // running here) is ours.
        if (auto st = setup(app, LaunchInputs{}); !st) return st;
        app.state<windows::FirstWindow>().hold();
        windows::open_first(app, [](const std::string& e) {
          std::fprintf(stderr, "no window: %s\n", e.c_str());
          std::_Exit(1);
        });
        return {};
      });
  std::vector<std::string> args;
  if (mode == "signin") args.push_back("--autostart");
  auto app = builder.build(shell::gtk::make_backend(), args);
  if (!app) return 1;
  // As `main` does for a launch that shows a window.
  shell::gtk::prepare_window(*app);
  return shell::run(*app, on_run_event);
}
