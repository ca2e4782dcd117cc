// quarn-screenshot [--wait SECONDS] OUT.png: the whole screen of $DISPLAY as
// a PNG. With --wait it first waits (at most SECONDS) until something other
// than the bare background shows and two looks 300 ms apart agree, so that a
// window that is still drawing is not caught half-done.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

GdkPixbuf* grab() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

bool blank(GdkPixbuf* p) {
  const guchar* px = gdk_pixbuf_read_pixels(p);
  gsize n = gdk_pixbuf_get_byte_length(p);
  for (gsize i = 1; i < n; ++i)
    if (px[i] != px[0]) return false;
  return true;
}

bool same(GdkPixbuf* a, GdkPixbuf* b) {
  gsize n = gdk_pixbuf_get_byte_length(a);
  return n == gdk_pixbuf_get_byte_length(b) &&
         std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), n) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int wait_s = 0;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--wait" && i + 1 < argc) {
      wait_s = std::atoi(argv[++i]);
    } else {
      out = argv[i];
    }
  }
  if (!out) {
    std::fprintf(stderr, "usage: quarn-screenshot [--wait SECONDS] OUT.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "quarn-screenshot: cannot open the display\n");
    return 1;
  }
  GdkPixbuf* shot = grab();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  while (wait_s > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    GdkPixbuf* next = grab();
    bool done = !blank(next) && same(shot, next);
    g_object_unref(shot);
    shot = next;
    if (done) break;
  }
  GError* err = nullptr;
  if (!shot || !gdk_pixbuf_save(shot, out, "png", &err, nullptr)) {
    std::fprintf(stderr, "quarn-screenshot: %s\n", err ? err->message : "no image");
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
