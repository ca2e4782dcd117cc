#pragma once
// The application menu: "Quarn" (About, the update items, the platform's
// standard items, Quit), "File" (New Window, Close Window), "Edit",
// "Window" and "Help" (Install `quarn` Command…, Quarn Diagnostics). It is
// a function of BUNDLE and `tray::available`, built at start-up and again
// whenever either changes.
//
// On Linux the menu is the shell's menu model: items with no Linux meaning
// (Services, Hide, Hide Others, Show All) stay in the model and the GTK
// backend leaves them out of its widgets; "CmdOrCtrl" is Ctrl.

#include <string>

#include "runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::menu {

// The whole menu for the current state. Any thread; does not block.
Result<shell::Menu> build(const shell::App& app);

// Builds the menu again and installs it; an error leaves the previous menu
// in place, without a message. Any thread (installed on the main thread).
void refresh(const shell::App& app);

// The action of a clicked item of this menu; other identifiers do nothing.
// Main thread; slow work (update check, install, the command's prompt) goes
// to a worker or a thread of its own.
void on_event(const shell::App& app, const std::string& id);

// What runs the administrator prompt of "Install `quarn` Command…"
// (`run_captured` unless a test puts a stand-in here). Any thread.
void set_command_runner(CommandRunner run);

}  // namespace quarn::menu
