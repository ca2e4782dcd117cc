#pragma once
// Following the daemon: when it goes away, every window on a daemon page is
// sent to the offline page (its page remembered in `Places`); when it comes
// back on another port, windows still on an older port, and windows whose
// address could not be read, are moved to the new port. Windows on the
// offline page come back by themselves: the page calls `connect` once a
// daemon answers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "windows/address.hpp"

namespace quarn::windows {

// One open window and the address it shows (none when it could not be read).
struct Listed {
  std::string label;
  std::optional<std::string> address;
};

// A window to send to the offline page, with the page path to remember
// (none when its address could not be read: its older entry stays).
struct ToOffline {
  std::string label;
  std::optional<std::string> path;
  bool operator==(const ToOffline&) const = default;
};

// A window to navigate, and where.
struct ToRetarget {
  std::string label;
  std::string address;
  bool operator==(const ToRetarget&) const = default;
};

// Pure, keeping the list's order: windows whose address cannot be read, and
// windows on a daemon page of a granted port (with that page's path, query
// and fragment); every other window is left alone.
std::vector<ToOffline> windows_to_offline(const std::vector<Listed>& windows, const Ports& granted);

// Pure, keeping the list's order: a window whose address cannot be read goes
// to its `places` entry through the return-path rule ("/" without one) on
// `port`; a window on a daemon page of another granted port goes to the same
// page on `port`; every other window is left alone.
std::vector<ToRetarget> windows_to_retarget(const std::vector<Listed>& windows, std::uint16_t port,
                                            const Ports& granted,
                                            const std::map<std::string, std::string>& places);

// Every open window in the shell's order with its address (`window_address`:
// a window whose first page is still loading is listed with the address it
// loads). Main thread (elsewhere each address may wait up to 2 s).
std::vector<Listed> window_list(const shell::App& app);

// The window's top document failed to load from `url` (connection refused
// or reset, time-out). A daemon address of a granted port sends the window
// to the offline page with that page remembered in `Places`, so the offline
// page's poll brings it back exactly there once the daemon's web port
// answers; any other address leaves the window alone. Main thread.
void load_failed(const shell::App& app, const shell::Window& window, const std::string& url);

// Clears the live port, then, on the main thread, sends the daemon windows to
// the offline page and remembers their pages. Any thread; returns at once.
void show_offline(const shell::App& app);

// On the main thread, moves windows of older daemon ports (and unreadable
// ones) to `port`. The caller grants `port` first. Any thread; returns at once.
void retarget(const shell::App& app, std::uint16_t port);

// The update signal script, evaluated in every page by `tell_update`.
inline constexpr const char* UPDATE_SCRIPT =
    "window.__quarn && window.__quarn.updateChanged && window.__quarn.updateChanged()";

// Tells every page that the update state changed; evaluation errors are
// dropped. Any thread; returns at once.
void tell_update(const shell::App& app);

}  // namespace quarn::windows
