#pragma once
// The GTK 3 + WebKitGTK 4.1 shell backend. Windows are GtkWindows holding one
// WebKitWebView each; the bridge is a script message handler with reply,
// reachable only from the top frame's script that the shell injects; the
// shipped pages come from the "quarn" URI scheme; the tray is an
// AppIndicator; the badge is the LauncherEntry D-Bus signal; notifications go
// through libnotify; the folder chooser is a GtkFileChooserNative.
//
// What the GTK backend has nothing to apply for: the overlay title bar, the
// window-button position, inline predictions and writing tools (the window
// manager draws the title bar; WebKitGTK has no text assistants). Menu items
// without a Linux meaning (Services, Hide, Hide Others, Show All) stay in the
// menu model and are left out of the widgets.

#include <functional>
#include <memory>
#include <string>

#include "shell/backend.hpp"
#include "shell/shell.hpp"

namespace quarn::shell::gtk {

std::unique_ptr<Backend> make_backend();

// "WebKitGTK " and the version of the WebKitGTK library in use. Any thread;
// needs no display.
std::string engine_version();

// Says that a window will be built soon (a launch that shows one): the view
// of the next window is made now, on the blank page, so that the web engine
// starts its processes while the application goes on setting up. Main
// thread; does not block.
void prepare_window(const App& app);

// For tests and the start-up benchmark (main thread): runs `async_body` as the
// body of an async function in the window's top frame and answers with the
// JSON text of its result, or the exception's text.
void evaluate(const App& app, const std::string& label, const std::string& async_body,
              std::function<void(Result<std::string>)> done);

// Writes the visible part of the window's web view as a PNG (main thread).
void snapshot(const App& app, const std::string& label, const std::string& png_path,
              std::function<void(Status)> done);

}  // namespace quarn::shell::gtk
