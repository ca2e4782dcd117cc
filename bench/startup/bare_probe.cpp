// A bare WebKitGTK program: one window of the same size with one web view
// loading the same page, either from a custom scheme (a file) or from an
// http address. Usage: bench_startup_bare PAGE.html | http://...
//
// With QUARN_BARE_DRIVER (a script file) and QUARN_BARE_OUT (a report file)
// set, it also runs a measuring script as Quarn's performance mode does: the
// window is kept focused and on top, the script is evaluated every second,
// and its `perf_report` call (through a stand-in of Quarn's command bridge)
// writes the report and ends the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "probe_time.hpp"

static std::string page;
static std::string driver;
static const char* report_out = nullptr;

// Quarn's command bridge as far as the measuring script uses it: only
// `perf_report`. It is put in once the page's own script has run (its hooks
// are there), so that the page itself never sees a bridge and behaves as in
// a plain browser.
static const char* kBridge =
    "if (!window.__QUARN_IPC__ && window.__quarn) window.__QUARN_IPC__ = {invoke: function (name, args) {"
    " if (name !== 'perf_report') return Promise.reject('not in Quarn');"
    " window.webkit.messageHandlers.perf.postMessage(String(args && args.report));"
    " return Promise.resolve(null); }};\n";

static std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string target = argv[1];
  bool remote = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
  if (!remote) page = read_all(argv[1]);
  const char* driver_file = std::getenv("QUARN_BARE_DRIVER");
  report_out = std::getenv("QUARN_BARE_OUT");
  if (driver_file && report_out) driver = std::string(kBridge) + read_all(driver_file);
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), "bare",
      +[](WebKitURISchemeRequest* req, gpointer) {
        GInputStream* s = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
        webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(page.size()), "text/html");
        g_object_unref(s);
      },
      nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) report_loaded();
                   }),
                   nullptr);
  if (!driver.empty()) {
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    g_signal_connect(ucm, "script-message-received::perf",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                       std::ofstream out(report_out, std::ios::binary | std::ios::trunc);
                       out << text;
                       g_free(text);
                       gtk_main_quit();
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "perf");
    g_timeout_add_seconds(
        1,
        +[](gpointer v) -> gboolean {
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), driver.c_str(), -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
          return G_SOURCE_CONTINUE;
        },
        view);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), remote ? target.c_str() : "bare://localhost/index.html");
  gtk_widget_show_all(win);
  if (!driver.empty()) {
    gtk_window_present(GTK_WINDOW(win));
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  }
  gtk_main();
  return 0;
}
