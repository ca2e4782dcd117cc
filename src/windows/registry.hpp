#pragma once
// The application's windows: opening them, the registry that says which
// window the user last worked in and which daemon page each window belongs
// on, holding the first window back during start-up, and bringing a window
// forward instead of opening another.
//
// Every window holds one web view on a daemon page ("http://127.0.0.1:" +
// port + path) or, while no daemon answers, on the offline page shipped in
// the application. A window's label is "main-" + a per-run number and is
// its key everywhere (`Places`, `LastFocused`, the shell's window table).
//
// Threads. Windows are built on the main thread only; the daemon is pinged
// on a worker of the shell, never on the main thread: `open_main` pings on a
// worker and posts only the window build to the main thread. The state
// records (`Places`, `LastFocused`, `FirstWindow`) each have their own lock,
// held for one read or write, never two at once and never across a window
// build, a ping or a script.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/shell.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace quarn {

// The thread that runs the event loop, recorded by the set-up step.
inline SetOnce<std::thread::id> MAIN_THREAD;

}  // namespace quarn

namespace quarn::windows {

// Counts the windows of this run; a new window's number is the value after
// the increment (the first window is "main-1"). Never decreases, so labels
// are never reused within a run.
inline std::atomic<std::uint32_t> WINDOW_SEQ{0};

// The daemon page (path, optionally "?" query and "#" fragment) each window
// belongs on, by label, so that a window can be brought back to it after the
// daemon was away. Entries are never removed. In memory only. Any thread.
class Places {
 public:
  Places() = default;
  Places(Places&& other) noexcept : paths_(other.paths_.copy()) {}
  std::optional<std::string> get(const std::string& label) const;
  void set(const std::string& label, std::string path);
  std::map<std::string, std::string> copy() const { return paths_.copy(); }

 private:
  Guarded<std::map<std::string, std::string>> paths_;
};

// The label of the window that last gained focus. Never cleared; the window
// it names may have closed since. Any thread.
class LastFocused {
 public:
  LastFocused() = default;
  LastFocused(LastFocused&& other) noexcept : label_(other.label_.copy()) {}
  std::optional<std::string> get() const { return label_.copy(); }
  void set(std::string label) { label_.replace(std::move(label)); }

 private:
  Guarded<std::optional<std::string>> label_;
};

// The first window, held back during start-up: present (with the page path
// it is to open on) from `hold` until `open_first` takes it. While it is
// held, requests for "the" window or a session open nothing of their own;
// they only change the held path. Any thread.
class FirstWindow {
 public:
  FirstWindow() = default;
  FirstWindow(FirstWindow&& other) noexcept : path_(other.path_.copy()) {}
  // Marks the first window as held back, to open on "/".
  void hold() { path_.replace(std::string("/")); }
  // While held and with a target, the target replaces the held path.
  // Answers whether the first window is (still) held.
  bool defer(std::optional<std::string> target);
  std::optional<std::string> peek() const { return path_.copy(); }
  // Takes the held path out; the first window is no longer held.
  std::optional<std::string> take();

 private:
  Guarded<std::optional<std::string>> path_;
};

// Registers `Granted`, `Live`, `Places`, `LastFocused` and `FirstWindow`,
// empty, in that order. Before the application is built.
void manage_states(shell::Builder& builder);

// "main-" + the next value of WINDOW_SEQ. Any thread.
std::string next_label();

// Whether windows have a transparent title bar over their content (macOS).
// On Linux the window manager draws the title bar, beside the page, never
// over it.
#ifdef __APPLE__
inline constexpr bool kOverlayTitleBar = true;
#else
inline constexpr bool kOverlayTitleBar = false;
#endif
// The script run before every page load that tells the page which title bar
// it has: "window.__QUARN_TITLEBAR__ = 'overlay';" under an overlay title
// bar, "... = 'native';" where the window manager draws it. Pure.
std::string title_bar_script();

// The fixed appearance of every window (title "Quarn", 1280 x 820, at least
// 640 x 400, the title bar of `kOverlayTitleBar`, its script, no text
// assistants)
// with the hooks the application installs: the navigation policy, the
// refusal of new windows (http and https addresses go to the browser) and
// the full-screen mark after every page load. The hooks hold the
// application weakly. Any thread.
shell::WindowSettings window_settings(const shell::App& app, const std::string& label,
                                      const std::string& address);

// Builds one window on `address` (a daemon page or the offline page).
// Main thread; does not block.
Result<shell::Window> open_window(const shell::App& app, const std::string& label,
                                  const std::string& address);

// Runs on the main thread with the new window or the error.
using Opened = std::function<void(Result<shell::Window>)>;

// Opens a new window on `path` of the daemon ("/" or a session page; must
// begin with "/"). Takes the label and records `path` in `Places` at once,
// on the calling thread; then pings the daemon on a worker (at most 1 s),
// grants the port's origin (a failed grant is the error, no window is made)
// and builds the window on the main thread, on the daemon page or, when no
// daemon answers, on the offline page. Any thread; returns at once. `done`
// (optional) runs on the main thread; when the event loop has ended it does
// not run at all.
void open_main(const shell::App& app, std::string path, Opened done = {});

// Opens the first window once start-up allows it (or brings an existing
// window forward and selects a deferred session in it), then releases the
// held first window. A first window on "/" opens signed in: its worker mints
// a login code from the daemon that answered, grants the code's port and
// points the new window at the login address, which leads to "/" signed in
// (a code the daemon no longer takes sends the window on to "/", where the
// page signs in through `sign_in`). When a session was deferred while the
// window was being made, the new window is sent to that session's page right
// after (after the login page has loaded, when it opened on one). `report`
// receives the error text when no window could be made (main thread). Any
// thread; returns at once.
void open_first(const shell::App& app, std::function<void(const std::string& error)> report);

// Brings the window to act on forward, or, unless the first window is still
// held, opens one on "/". Any thread; returns at once; errors are dropped.
void focus_or_open(const shell::App& app);

// Shows a session: an existing window is brought forward and told to select
// it; with no window, one is opened on the session's page (or the held first
// window will open there). An invalid identifier does nothing. Any thread;
// the work runs on the main thread and the caller does not wait.
void focus_session(const shell::App& app, const std::string& sid);

// The window to act on: the last focused one if it is still open, else the
// first of the shell's table; none without windows. Only the daemon's
// windows count: the diagnostics window is never picked. Any thread.
std::optional<shell::Window> pick_window(const shell::App& app);

// Whether the labelled window is one of the daemon's ("main-" + number),
// not the diagnostics window. Pure.
bool daemon_window(std::string_view label);

// Un-minimises, shows and focuses the window; each error is dropped. Any
// thread (posted off the main thread).
void bring_forward(const shell::Window& window);

// Records that the labelled window gained focus (the daemon's windows
// only). Any thread.
void note_focus(const shell::App& app, const std::string& label);

// The address of the page the window shows now; none when the window is gone
// or shows nothing yet. On the main thread it reads directly; elsewhere it
// waits for the main thread at most 2 seconds (none after that).
std::optional<std::string> page_url(const shell::Window& window);

// What the window is on, for moving windows about: the page it shows, or,
// before its first page commits, the address it is loading. None when the
// window is gone or neither can be read. Never a judge of a page's calls
// (that is `page_url`). Threads and waiting as `page_url` (twice at most).
std::optional<std::string> window_address(const shell::Window& window);

}  // namespace quarn::windows
