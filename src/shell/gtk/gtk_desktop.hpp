#pragma once
// The GTK backend's part of a Linux desktop around the windows: presenting a
// window with the activation the user's request came with (so that window
// managers that prevent focus stealing let it come forward), the default
// window icon and the About logo, the tray glyph for the desktop's colour
// scheme, and the time stamps of tray menu clicks.
//
// Thread: main thread, except where a function says otherwise.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "shell/tray_icon.hpp"
#include "util/result.hpp"

namespace quarn::shell::gtk {

// Brings `window` forward for a user's request. With an activation: its
// startup identity (or the click's time) becomes the window's startup id and
// user time, the window is presented with that time, and a launcher's startup
// notification for it ends. Without: an ordinary present.
void present(GtkWindow* window, const std::optional<Activation>& activation);
// Gives a window that is not shown yet the activation it is shown for.
void activate_new(GtkWindow* window, const std::optional<Activation>& activation);
// Ends the launcher's startup notification of an activation that no window
// took (X11; nothing to end elsewhere).
void end_startup(const Activation& activation);

// Gives the X11 group leader window (made when the display opened, with the
// class GTK derives from the program name) the class `cls` too.
void set_leader_class(const std::string& cls);

// The application icons (PNG bytes, the smallest first) as every window's
// default icon. Undecodable ones are left out.
void set_default_icons(const std::vector<const std::string*>& pngs);
// A decoded PNG, or none (the caller owns the reference).
GdkPixbuf* pixbuf_from_png(const std::string& png);

// The tray glyph `template_png` drawn for `scheme`, as PNG bytes.
Result<std::string> tray_png_for(const std::string& template_png, ColorScheme scheme);

// Follows the desktop's colour scheme through the settings portal on the
// session bus: asks once, then follows its change signal. `changed` runs on
// the main thread with each value learnt (Unknown when there is no portal
// or it has no such setting). Lives for the process.
void watch_color_scheme(std::function<void(ColorScheme)> changed);

// Calls `clicked` (main thread) with the X server time of every click on a
// tray menu item, before the item's own handler runs.
void watch_tray_clicks(std::function<void(std::uint32_t)> clicked);

}  // namespace quarn::shell::gtk
