/*
 * Carries a user's activation to GTK windows, using a startup-notification token on Wayland and a
 * startup id and user time on X11, and ends X11 launcher notifications that no window took. Also
 * sets the X11 class of the group leader window and decodes PNG bytes into pixbufs, both for the
 * default window icons and for tray glyphs recoloured and encoded back to PNG. The desktop colour
 * scheme is followed through the settings portal on the session bus: one asynchronous read, then
 * its change signal. A process-wide emission hook passes the X server time of each tray menu click
 * to a callback.
 */
#include "shell/gtk/gtk_desktop.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libdbusmenu-glib/menuitem.h>

#include <cstdlib>

#include "shell/gtk/gobject_ptr.hpp"

namespace quarn::shell::gtk {

namespace {

// The startup id GTK is given: the token itself, or for a bare click time
// the form GTK reads as "a time stamp only" ("_TIME" and the time).
std::string startup_id(const Activation& a) {
  // A click at time 5000 with no token gives "_TIME5000"; a token is passed as it stands.
  return a.token.empty() ? "_TIME" + std::to_string(a.timestamp) : a.token;
}

// The user's time stamp: the click's, or the "_TIME<n>" part of an X11
// startup id; 0 (GDK_CURRENT_TIME) when there is none.
guint32 user_time(const Activation& a) {
  // A click's timestamp wins; otherwise the digits after the last "_TIME" are read:
  // "abc_TIME12345" gives 12345, while "abc_TIME", "abc_TIME12x" or a value above 32 bits give
  // GDK_CURRENT_TIME.
  if (a.timestamp) return a.timestamp;
  auto at = a.token.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  char* end = nullptr;
  unsigned long long t = std::strtoull(a.token.c_str() + at + 5, &end, 10);
  if (end == a.token.c_str() + at + 5 || *end != '\0' || t > 0xffffffffULL) return GDK_CURRENT_TIME;
  return static_cast<guint32>(t);
}

// Always false when GTK was built without Wayland support.
bool on_wayland(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
#else
  (void)widget;
  return false;
#endif
}

}  // namespace

// With no activation the present carries no user time at all; the Wayland and X11 paths below each
// apply the activation in the form that display understands.
void present(GtkWindow* window, const std::optional<Activation>& activation) {
  if (!activation) {
    gtk_window_present(window);
    return;
  }
#ifdef GDK_WINDOWING_WAYLAND
  if (on_wayland(GTK_WIDGET(window))) {
    // The compositor raises the surface that presents a valid token; a bare
    // time stamp is handed to its present request.
    if (!activation->token.empty()) {
      gdk_wayland_display_set_startup_notification_id(gtk_widget_get_display(GTK_WIDGET(window)),
                                                      activation->token.c_str());
      gtk_window_present_with_time(window, GDK_CURRENT_TIME);
    } else {
      gtk_window_present_with_time(window, activation->timestamp);
    }
    return;
  }
#endif
  // X11: the startup id sets the window's _NET_STARTUP_ID and user time and
  // ends the launcher's notification; the present request carries the time.
  gtk_window_set_startup_id(window, startup_id(*activation).c_str());
  gtk_window_present_with_time(window, user_time(*activation));
}

// Only prepares the window; showing it is left to the caller, and nothing is done without an
// activation.
void activate_new(GtkWindow* window, const std::optional<Activation>& activation) {
  if (!activation) return;
#ifdef GDK_WINDOWING_WAYLAND
  if (on_wayland(GTK_WIDGET(window))) {
    if (!activation->token.empty())
      gdk_wayland_display_set_startup_notification_id(gtk_widget_get_display(GTK_WIDGET(window)),
                                                      activation->token.c_str());
    return;
  }
#endif
  // Read when the window is realised and mapped: its user time and startup
  // id, and the end of the launcher's notification.
  gtk_window_set_startup_id(window, startup_id(*activation).c_str());
}

void end_startup(const Activation& activation) {
  // Empty tokens and the "_TIME" form that startup_id builds from a bare timestamp are skipped,
  // and the completion message is sent only on an X11 display.
  if (activation.token.empty() || activation.token.starts_with("_TIME")) return;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) gdk_notify_startup_complete_with_id(activation.token.c_str());
#endif
}

// The class string is copied twice because XClassHint holds non-const char pointers; nothing
// happens off X11 or without a group leader.
void set_leader_class(const std::string& cls) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* leader = gdk_display_get_default_group(display);
  if (!leader) return;
  std::string name = cls, klass = cls;
  XClassHint hint{name.data(), klass.data()};
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(leader), &hint);
#else
  (void)cls;
#endif
}

// The loader is closed even after a failed write, and both steps must succeed; the pixbuf belongs
// to the loader, so it gets its own reference before the loader is released.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  return pb ? GDK_PIXBUF(g_object_ref(pb)) : nullptr;
}

// Null entries and PNGs that fail to decode are skipped, and the order given is kept; the list's
// own references are dropped once GTK has been given it.
void set_default_icons(const std::vector<const std::string*>& pngs) {
  GList* list = nullptr;
  for (const std::string* png : pngs)
    if (png)
      if (GdkPixbuf* pb = pixbuf_from_png(*png)) list = g_list_append(list, pb);
  if (list) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// The alpha channel is added so that every source becomes 4 channels of 8 bits; rows are then
// copied without the rowstride padding, so a 22-pixel-wide icon gives 88 bytes per row in
// glyph.px.
Result<std::string> tray_png_for(const std::string& template_png, ColorScheme scheme) {
  auto source = GObjectPtr<GdkPixbuf>::adopt(pixbuf_from_png(template_png));
  if (!source) return fail("the tray icon is not a PNG image");
  auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(source.get(), FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    return fail("the tray icon is not 8-bit RGBA");
  Rgba glyph;
  glyph.width = gdk_pixbuf_get_width(rgba.get());
  glyph.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  glyph.px.resize(static_cast<std::size_t>(glyph.width) * glyph.height * 4);
  for (int y = 0; y < glyph.height; ++y)
    std::copy_n(px + static_cast<std::size_t>(y) * stride, glyph.width * 4,
                glyph.px.begin() + static_cast<std::ptrdiff_t>(y) * glyph.width * 4);
  Rgba drawn = tray_glyph_for(glyph, scheme);
  // The vector lives on the heap because the pixbuf reads its bytes in place; the destroy callback
  // frees it when out is released.
  auto* bytes = new std::vector<std::uint8_t>(std::move(drawn.px));
  auto out = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      bytes->data(), GDK_COLORSPACE_RGB, TRUE, 8, drawn.width, drawn.height, drawn.width * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes));
  gchar* buf = nullptr;
  gsize len = 0;
  // The buffer from GdkPixbuf is copied into the string and then freed with g_free.
  if (!gdk_pixbuf_save_to_buffer(out.get(), &buf, &len, "png", nullptr, nullptr))
    return fail("the tray icon cannot be written as PNG");
  std::string png(buf, len);
  g_free(buf);
  return png;
}

// ---------------------------------------------------------------------------
// The settings portal

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The number inside however many variants wrap it ("Read" wraps twice).
std::optional<std::uint32_t> scheme_value(GVariant* v) {
  // Holds its own reference while unwrapping, so the caller's variant is untouched; "Read" gives
  // v(v(u)), "ReadOne" gives v(u), and anything not ending in a uint32 gives none.
  auto held = v ? g_variant_ref(v) : nullptr;
  while (held && g_variant_is_of_type(held, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(held);
    g_variant_unref(held);
    held = inner;
  }
  std::optional<std::uint32_t> out;
  if (held && g_variant_is_of_type(held, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(held);
  if (held) g_variant_unref(held);
  return out;
}

// The callback and bus shared by the read calls and the change signal; it is handed over as user
// data and never freed.
struct SchemeWatch {
  std::function<void(ColorScheme)> changed;
  GDBusConnection* bus = nullptr;
};

// Asynchronous with a 5000 ms timeout; the ReadOne callback retries with Read only on an
// unknown-method error, and any other failure reports Unknown.
void read_scheme(SchemeWatch* w, bool read_one) {
  g_dbus_connection_call(
      w->bus, kPortal, kPortalPath, kSettings, read_one ? "ReadOne" : "Read",
      g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      read_one ? +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* w = static_cast<SchemeWatch*>(p);
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (!r) {
          // A portal older than ReadOne answers only Read.
          bool unknown_method = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
          g_clear_error(&err);
          if (unknown_method) return read_scheme(w, false);
          return w->changed(ColorScheme::Unknown);
        }
        // The reply is a "(v)" tuple; child 0 is the wrapped setting, released after the value is
        // read.
        GVariant* v = g_variant_get_child_value(r, 0);
        w->changed(color_scheme_from_portal(scheme_value(v)));
        g_variant_unref(v);
        g_variant_unref(r);
      }
               : +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* w = static_cast<SchemeWatch*>(p);
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        if (!r) return w->changed(ColorScheme::Unknown);
        GVariant* v = g_variant_get_child_value(r, 0);
        w->changed(color_scheme_from_portal(scheme_value(v)));
        g_variant_unref(v);
        g_variant_unref(r);
      },
      w);
}

}  // namespace

void watch_color_scheme(std::function<void(ColorScheme)> changed) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus there is no watch at all: Unknown is reported once.
  if (!bus) return changed(ColorScheme::Unknown);
  auto* w = new SchemeWatch{std::move(changed), bus};  // lives for the process
  // The match covers only the portal's appearance namespace; the handler still checks the key,
  // since that namespace holds other settings too.
  g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        // g_variant_get needs params to match the format, so other shapes are ignored.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar *ns = nullptr, *key = nullptr;
        GVariant* v = nullptr;
        // The two strings are borrowed from params, while v is a new reference released below.
        g_variant_get(params, "(&s&sv)", &ns, &key, &v);
        if (g_strcmp0(key, kColorScheme) == 0)
          static_cast<SchemeWatch*>(p)->changed(color_scheme_from_portal(scheme_value(v)));
        if (v) g_variant_unref(v);
      },
      w, nullptr);
  // The subscription is made before the first read, so a change that arrives while the read is
  // under way is still heard.
  read_scheme(w, true);
}

// ---------------------------------------------------------------------------
// Tray clicks

void watch_tray_clicks(std::function<void(std::uint32_t)> clicked) {
  // The tray host sends each click with its X server time; the menu library
  // drops it before the item's "activate". An emission hook sees the click
  // before any handler of it runs.
  static std::function<void(std::uint32_t)>* hook = nullptr;
  // Only the first call installs a hook; a later callback is dropped.
  if (hook) return;
  hook = new std::function<void(std::uint32_t)>(std::move(clicked));
  gpointer klass = g_type_class_ref(DBUSMENU_TYPE_MENUITEM);
  guint signal = g_signal_lookup(DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, DBUSMENU_TYPE_MENUITEM);
  // If the signal is not found nothing is hooked, yet later calls still return early.
  if (signal != 0)
    g_signal_add_emission_hook(
        signal, 0,
        +[](GSignalInvocationHint*, guint n, const GValue* params, gpointer p) -> gboolean {
          // params[0] is the menu item and params[1] the click's timestamp; a time of 0 is not
          // reported, and returning TRUE keeps the hook for every later emission.
          if (n >= 2 && G_VALUE_HOLDS_UINT(&params[1])) {
            guint t = g_value_get_uint(&params[1]);
            if (t != 0) (*static_cast<std::function<void(std::uint32_t)>*>(p))(t);
          }
          return TRUE;
        },
        hook, nullptr);
  (void)klass;  // kept: the class must stay for the hook
}

}  // namespace quarn::shell::gtk
