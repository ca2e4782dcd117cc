// quarn-screenshot [--wait SECONDS] OUT.png: the whole screen of $DISPLAY as
// a PNG. With --wait it first waits (at most SECONDS) until something other
// than bare backgrounds shows (text drawn) and two looks 300 ms apart agree, so that a
// window that is still drawing is not caught half-done.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "gobject_ptr.hpp"  // beside this file: the tool links no library of ours

namespace {

using Pixbuf = quarn::shell::gtk::GObjectPtr<GdkPixbuf>;

Pixbuf grab() {
  GdkWindow* root = gdk_get_default_root_window();
  return Pixbuf::adopt(
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)));
}

// Bare means fewer than 16 colours: a background and empty window frames,
// but no text drawn yet.
bool blank(GdkPixbuf* p) {
  const guchar* px = gdk_pixbuf_read_pixels(p);
  int channels = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
  std::set<guint32> colours;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* c = px + y * stride + x * channels;
      colours.insert(static_cast<guint32>(c[0]) << 16 | static_cast<guint32>(c[1]) << 8 | c[2]);
      if (colours.size() >= 16) return false;
    }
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
  Pixbuf shot = grab();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  while (shot && wait_s > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Pixbuf next = grab();
    if (!next) break;
    bool done = !blank(next.get()) && same(shot.get(), next.get());
    shot = std::move(next);
    if (done) break;
  }
  GError* err = nullptr;
  if (!shot || !gdk_pixbuf_save(shot.get(), out, "png", &err, nullptr)) {
    std::fprintf(stderr, "quarn-screenshot: %s\n", err ? err->message : "no image");
    return 1;
  }
  return 0;
}
