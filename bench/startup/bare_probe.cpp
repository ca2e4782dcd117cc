// A bare WebKitGTK program: one window of the same size with one web view
// loading the same page from a custom scheme. Usage: bench_startup_bare PAGE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

#include "probe_time.hpp"

static std::string page;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
