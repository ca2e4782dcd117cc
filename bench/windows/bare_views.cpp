// Bare WebKitGTK programs for the windows benchmarks:
//   bench_windows_bare signin URL     one view loads URL (a daemon login
//                                     address) and stamps "loaded" when the
//                                     page it leads to has finished loading
//   bench_windows_bare windows N URL [FIRST]
//                                     N windows of one view each, opened one
//                                     after another; "window K" when the
//                                     K-th has loaded (the first on FIRST
//                                     when given, a login address, the
//                                     others on URL). Runs until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "stamp.hpp"

namespace {

std::string url;
std::string first_url;
int wanted = 1;
int opened = 0;

void open_one();

void on_load(WebKitWebView* view, WebKitLoadEvent e, gpointer) {
  if (e != WEBKIT_LOAD_FINISHED) return;
  std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
  if (uri.find("/login?") != std::string::npos) return;  // the redirect's first leg
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_load), nullptr);
  if (wanted == 0) {
    stamp("loaded");
    return;
  }
  stamp("window " + std::to_string(opened));
  // The driver reads the memory 2 s after each window; the next one follows
  // after 3 s.
  if (opened < wanted) g_timeout_add(3000, +[](gpointer) -> gboolean {
    open_one();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void open_one() {
  ++opened;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  const std::string& to = opened == 1 && !first_url.empty() ? first_url : url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), to.c_str());
  gtk_widget_show_all(win);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "signin" && argc == 3) {
    wanted = 0;
    url = argv[2];
  } else if (mode == "windows" && (argc == 4 || argc == 5)) {
    wanted = std::atoi(argv[2]);
    url = argv[3];
    if (argc == 5) first_url = argv[4];
  } else {
    return 2;
  }
  open_one();
  gtk_main();
  return 0;
}
