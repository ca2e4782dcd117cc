#pragma once
// The diagnostics window (Help, Quarn Diagnostics) and the `diagnostics`
// command that only its page may call.
//
// The window shows the shipped page "quarn://localhost/diagnostics.html" under
// the label "diagnostics": there is at most one, and asking again brings it
// forward. Its page calls `diagnostics` (no arguments) for the sections and
// the plain-text report (app/diagnostics.hpp); "Refresh" calls it again.

#include <string>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::diagnostics {

// The window's label and the page's path among the shipped pages.
inline constexpr const char* kWindowLabel = "diagnostics";
inline constexpr const char* kPagePath = "/diagnostics.html";

// "quarn://localhost/diagnostics.html".
std::string page_url();

// Opens the diagnostics window, or brings it forward when it is open. Any
// thread; the window is built on the main thread and the caller does not
// wait. A window that cannot be built is dropped without a message.
void open(const shell::App& app);

// The command's guard: ok only when the calling window shows the
// diagnostics page (any query or fragment); otherwise "not allowed from this
// page". Waits up to 2 s for the address off the main thread.
Status from_diagnostics(const shell::Window& window);

// The `diagnostics` command: after its guard, the facts are read on a worker
// (at most about a second for the daemon's ping) and answered as
// `report_json`. Main thread; returns at once.
void command(const shell::App& app, const shell::Invocation& call);

}  // namespace quarn::diagnostics
