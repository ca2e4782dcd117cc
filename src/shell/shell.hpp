#pragma once
// The webview shell: the application handle, windows with one web view each,
// the command bridge, menus, the tray item, the badge, notifications, the
// folder chooser, drag paths, single instance and autostart.
//
// Threads. The shell owns the main thread (the thread that calls `App::run`
// and runs the event loop). Everything that touches windows, menus, the tray
// and the folder chooser happens there. The handle and the window handles may
// be used from any thread:
//  - changes (navigate, eval, show, set_menu, tray changes, badge, ...) made
//    off the main thread are posted to it and not waited for; their result
//    then only says whether the post and the window lookup worked;
//  - queries (url, is_focused, is_full_screen, visible) made off the main
//    thread wait for the main thread for at most `kQueryLimit` and fail after
//    that (a blocked main thread never blocks a caller for longer).
// Every hook and event handler below is called on the main thread. No lock
// of the shell is held while a hook or handler runs.
//
// Ownership. `App` and `Window` are cheap shared handles. The application
// (its state records, its windows' table, its permission table) lives as long
// as any handle. A `Window` handle names a window by label; once the window
// is gone, its operations fail with "window not found" and queries fail.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/permissions.hpp"
#include "util/result.hpp"

namespace quarn::shell {

using json = nlohmann::json;

inline constexpr std::chrono::milliseconds kQueryLimit{2000};

class App;
class Window;
class Backend;
struct AppCore;

// ---------------------------------------------------------------------------
// Windows

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};

// What a navigation hook decides for one navigation: let it load, cancel it
// and open the address in the default browser, or cancel it.
enum class NavDecision { Stay, Browser, Block };

// One navigation of a window's page (or of a frame in it), as the web engine
// reports it.
struct Navigation {
  std::string url;
  // The application asked for this load itself (the address the window was
  // built with, `Window::navigate`): it is the window's top document's.
  bool by_app = false;
  // The engine says a user action (a click, a key press) started it.
  // Navigations neither asked by the application nor started by the user
  // may come from a frame: WebKitGTK does not say which frame a navigation
  // is for.
  bool user_action = false;
};

struct WindowSettings {
  std::string label;
  // An external address ("http://127.0.0.1:P/...") or a shipped page given
  // by `local_url` ("quarn://localhost/index.html").
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  // Transparent title bar over full-size content, title text hidden. The GTK
  // backend keeps the window manager's own title bar (nothing to apply).
  bool title_bar_overlay = false;
  bool hidden_title = false;
  // Window-button position; nothing to apply on GTK.
  std::optional<Position> traffic_light_position;
  // Run before every page load, in the top frame only.
  std::string init_script;
  // Web engine text assistance. WebKitGTK has neither inline predictions nor
  // writing tools: the GTK backend has nothing to apply for these two.
  bool inline_predictions = true;
  bool writing_tools = true;

  // A page of the window's web view finished loading (main thread).
  std::function<void(const Window&, const std::string& url)> on_page_load;
  // The window's top document could not be loaded from `url` for a network
  // reason (connection refused or reset, time-out, no such host), before or
  // after its commit (main thread). The shell never lets the web engine's own
  // error page stand in a window: without the hook the window keeps what it
  // showed (nothing, for a first load).
  std::function<void(const Window&, const std::string& url)> on_load_failed;
  // Every navigation of the window's page (main thread). Absent: Stay. The
  // GTK backend also asks it for the navigations of frames (see Navigation).
  std::function<NavDecision(const Navigation&)> on_navigation;
  // A request for a new window (link target, window.open). The request is
  // always refused by the shell; the hook only learns of it (main thread).
  // `by_app` is always false.
  std::function<void(const Navigation&)> on_new_window;
};

// StateChanged: the window's state changed (full screen, maximised,
// minimised), whether or not its size did.
enum class WindowEventKind { Resized, Focused, Unfocused, CloseRequested, Destroyed, StateChanged };

struct WindowEvent {
  WindowEventKind kind;
  Size size;  // for Resized: the new inner size
};

class Window {
 public:
  Window() = default;
  Window(std::shared_ptr<AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  App app() const;

  // Queries: any thread (see the header comment).
  // The address of the document the window shows now: the one of its last
  // committed load (or of a same-document navigation since). A navigation
  // that has started but not committed does not change it: until the commit
  // the old document still runs scripts and can still call the bridge.
  // Empty before the first document commits.
  Result<std::string> url() const;
  // Before the first document of the window commits: the address being
  // loaded (the one the window was built with, or asked to load since).
  // Empty once a document has committed. It names no running document: never
  // judge a page's calls by it.
  Result<std::string> loading_url() const;
  Result<bool> is_focused() const;
  Result<bool> is_full_screen() const;
  Result<bool> is_visible() const;

  // Changes: any thread; posted when called off the main thread.
  Status navigate(const std::string& url) const;
  Status eval(const std::string& script) const;  // result is dropped
  Status unminimize() const;
  Status show() const;
  Status set_focus() const;
  Status close() const;  // as the close button: a CloseRequested event follows
  Status set_always_on_top(bool on) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// ---------------------------------------------------------------------------
// Run events

struct RunEvent {
  enum class Kind { ExitRequested, Reopen };
  Kind kind = Kind::ExitRequested;
  // ExitRequested: the code when the application asked (`App::exit`);
  // nothing when the shell asks because the last window closed.
  std::optional<int> code;
  // Reopen: whether any window is visible.
  bool has_visible_windows = false;

  // ExitRequested only: keep running.
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// ---------------------------------------------------------------------------
// Command bridge

// The one answer to a page's call. Copyable; the first `resolve` or `reject`
// wins and later ones are ignored; a call left unanswered when its last copy
// goes away is rejected with the shell's text. Any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Result<json>)> send);
  void resolve(json value) const;
  void reject(std::string text) const;
  void answer(Result<json> result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  json args;  // always an object (the shell refuses other argument values)
  Window window;
  Responder respond;
  // The committed address of the document that sent the call, when the call
  // arrived: what the permission check judged. `window.url()` may since
  // have moved on to another document.
  std::string page;
};

// Called on the main thread after the permission check. Returns false when
// the command is not one of the handler's: the shell then rejects the call
// with its own text. Work that blocks goes to `App::spawn`.
using CommandHandler = std::function<bool(const App&, const Invocation&)>;

// ---------------------------------------------------------------------------
// Menus

enum class Predefined {
  About, Services, Separator, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, BringAllToFront,
};

struct MenuItem {
  std::string id;           // empty for predefined items and separators
  std::string text;         // the predefined item's platform title when empty
  std::string accelerator;  // e.g. "CmdOrCtrl+Shift+W"; Ctrl on GTK
  bool enabled = true;
  std::optional<Predefined> predefined;

  static MenuItem item(std::string id, std::string text, std::string accelerator = {},
                       bool enabled = true);
  static MenuItem separator();
  static MenuItem standard(Predefined kind, std::string text = {});
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// Menu accelerators ("CmdOrCtrl+N", "Shift+Alt+F4"): modifiers and key.
struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // as written, e.g. "N", "F4"
};
Result<Accelerator> parse_accelerator(std::string_view text);

// ---------------------------------------------------------------------------
// Tray (menu-bar item)

struct TraySettings {
  std::string id;
  std::string icon_png;       // PNG bytes
  bool icon_template = false;  // drawn in the bar's own colour where supported
  std::string tooltip;
  std::vector<MenuItem> menu;  // items and separators only
  bool menu_on_left_click = true;
  // A menu item was clicked (main thread).
  std::function<void(const App&, const std::string& item_id)> on_menu_event;
};

class Tray {
 public:
  Tray() = default;
  Tray(std::shared_ptr<AppCore> core, std::string id);
  const std::string& id() const { return id_; }
  // Any thread; posted off the main thread.
  Status set_title(std::optional<std::string> text) const;  // text beside the icon
  Status set_tooltip(const std::string& text) const;
  Status set_menu(std::vector<MenuItem> items) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

// ---------------------------------------------------------------------------
// Notifications, folder chooser

enum class NotifyAnswer { Clicked, Closed, None };

struct Notification {
  std::string title;
  std::string body;  // empty: no body text
  // Block until the user clicks, closes, or the service drops it.
  bool wait = false;
  // The desktop entry (without ".desktop") the notification service may use
  // for the sender's name and icon; empty: none.
  std::string desktop_entry;
  // With `wait`: where the answer goes instead. When set, `notify` returns
  // at once and the answer arrives here later, exactly once, on a thread of
  // the shell that holds none of its locks (None when the notification
  // could not be shown or the shell ends first). Nothing blocks meanwhile.
  std::function<void(NotifyAnswer)> answered{};
};

struct FolderDialog {
  std::string title;         // e.g. "Choose a project folder"
  std::string accept_label;  // e.g. "Add Project"
  std::optional<std::filesystem::path> start;  // used when it is a directory
  bool create_folders = true;
};

// ---------------------------------------------------------------------------
// Activation: how the user asked for a window to come forward

// What a launcher, a notification or a tray click hands over with a request
// to bring a window forward. Window managers that prevent focus stealing
// raise a window only for a request that carries one of these; the GTK
// backend presents the window with it and ends the launcher's startup
// notification (a window that is not presented then still ends it).
struct Activation {
  // The launcher's startup identity: X11 "DESKTOP_STARTUP_ID" (its "_TIME"
  // part is the user's time stamp), a Wayland "XDG_ACTIVATION_TOKEN", or the
  // token a notification service sends with a click. Empty: none.
  std::string token;
  // The X server time of the user's click (a tray menu's click); 0: none.
  std::uint32_t timestamp = 0;
};

// Whether `token` may be used as a startup identity: 1 to 512 printable
// ASCII characters. Anything else (from the environment or a second launch)
// is dropped. Pure.
bool valid_activation_token(std::string_view token);

// Reads the launcher's startup identity of this process ("DESKTOP_STARTUP_ID",
// else "XDG_ACTIVATION_TOKEN") and removes both variables from the
// environment, so that no child process replays them. Call first thing in
// `main`, before any thread or child process exists.
std::optional<Activation> take_launch_activation();

// ---------------------------------------------------------------------------
// Plug-ins

// Another launch of the application ended and handed over its arguments
// and working directory (main thread).
using SecondInstanceHandler =
    std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;

// The login item ("autostart"). Any thread; the calls touch only the
// autostart entry file. Error texts are the plug-in's.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// ---------------------------------------------------------------------------
// The application handle

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Runs `fn` on the main thread later; never waits. Fails only after the
  // event loop has ended (the function is then dropped).
  Status post_main(std::function<void()> fn) const;
  bool on_main_thread() const;
  std::thread::id main_thread() const;

  // Runs `fn` on one of the shell's workers (blocking work allowed). Never
  // waits; `fn` does not wait behind other work either: a new worker starts
  // when none is idle, up to a bound far above what page calls need (see
  // shell/workers.hpp). Any thread.
  void spawn(std::function<void()> fn) const;

  // Ends the event loop with `code` (through an ExitRequested event carrying
  // the code). Any thread; never waits.
  void exit(int code) const;
  // Ends the event loop and starts the running executable again with the same
  // arguments once the loop has ended. Any thread.
  void restart() const;

  const Config& config() const;
  // The program's arguments, without the program name.
  const std::vector<std::string>& args() const;
  // An embedded resource by name ("icons/tray.png"), decompressed.
  const std::string* resource(const std::string& name) const;
  // "<executable's folder>/../Resources", when that folder exists.
  std::optional<std::filesystem::path> resource_dir() const;
  // "$XDG_DATA_HOME/<identifier>" (default "~/.local/share/<identifier>").
  Result<std::filesystem::path> app_data_dir() const;
  // The web engine's name and version, e.g. "WebKitGTK 2.46.0"; empty when
  // the backend has no web engine.
  std::string engine_version() const;

  // State registry. `manage` registers a value once per type and answers false
  // (keeping the first) when the type is already there; `state` of a type never
  // registered is a programming error and ends the process. Any thread.
  template <class T>
  bool manage(T value) const {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_any(typeid(T), true));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(state_any(typeid(T), false));
  }

  // Windows.
  Result<Window> build_window(WindowSettings settings) const;  // main thread
  std::optional<Window> window(const std::string& label) const;
  std::vector<Window> windows() const;  // in creation order

  // Permissions: adds a capability at run time. Any thread.
  Status add_capability(Capability cap) const;
  std::vector<Capability> capabilities() const;
  bool allows(std::string_view command, std::string_view page_address,
              std::string_view window_label) const;

  // Menus. Any thread (installed on the main thread).
  Status set_menu(Menu menu) const;

  // Tray. `build_tray` on the main thread.
  Status build_tray(TraySettings settings) const;
  std::optional<Tray> tray(const std::string& id) const;

  // Dock badge: a short text (a count on Linux), or none to clear. Any thread.
  void set_badge(std::optional<std::string> text) const;

  // Notifications. Sets the sender identity once (later calls are ignored).
  void set_notification_sender(const std::string& identity) const;
  // Any thread except the main thread when `wait` is set without
  // `answered` (it blocks until the user answers). Otherwise returns None at
  // once; with `answered`, the answer goes there (unless this fails). The
  // texts leave as valid UTF-8: an ill-formed byte sequence becomes U+FFFD.
  Result<NotifyAnswer> notify(const Notification& n) const;

  // Folder chooser: main thread; returns at once, `done` runs later on the
  // main thread with the chosen path or nothing. With `parent`, modal to it.
  void pick_folder(std::optional<Window> parent, FolderDialog dialog,
                   std::function<void(std::optional<std::filesystem::path>)> done) const;

  // The file paths of the latest drag over any of the web views, in order.
  // Any thread.
  std::vector<std::string> drag_paths() const;

  // The autostart plug-in (registered with `Builder::autostart`); a programming
  // error without it.
  Autostart& autostart() const;

  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& core_ptr() const { return core_; }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  void* state_any(std::type_index type, bool required) const;
  std::shared_ptr<AppCore> core_;
};

// ---------------------------------------------------------------------------
// Building and running

using SetupHandler = std::function<Status(const App&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(const App&, RunEvent&)>;
using MenuBuilder = std::function<Result<Menu>(const App&)>;
using MenuEventHandler = std::function<void(const App&, const std::string& item_id)>;

class Builder {
 public:
  explicit Builder(Context context);

  // Single instance keyed to the configuration's identifier: `build` ends a
  // second launch (status 0) after handing its arguments and working folder
  // to the first, which calls `handler`.
  Builder& single_instance(SecondInstanceHandler handler);
  // This launch's startup identity (`take_launch_activation`): handed to the
  // first instance by a second launch, used for the first window otherwise.
  Builder& launch_activation(std::optional<Activation> activation);
  // Autostart with the arguments the login item starts the program with.
  Builder& autostart(std::vector<std::string> args);
  // Registers a state record; a type registered twice is a programming error.
  template <class T>
  Builder& manage(T value) {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  Builder& menu(MenuBuilder build);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);

  // Makes the application on `backend` (main thread: the calling thread
  // becomes the main thread). `args` are the program's arguments without the
  // program name. A second instance never returns from here.
  Result<App> build(std::unique_ptr<Backend> backend, std::vector<std::string> args);

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
};

// Runs the event loop: runs the set-up handler when the loop is ready (an
// error there ends the process with "Failed to setup app: " and the error),
// delivers run events to `on_run_event`, and returns the exit code when the
// loop has ended. Main thread.
int run(const App& app, RunEventHandler on_run_event);

// Ends the process with `code` once standard output and error are flushed,
// without exit handlers or static destructors: the application's detached
// threads may still run and use what those would destroy. Any thread.
[[noreturn]] void end_process(int code);

// Helpers shared by the backends and the application.

// The JSON text of `value`. Strings may hold texts from outside (arguments,
// folder and file names, daemon answers) that are not valid UTF-8: their bad
// bytes become U+FFFD instead of failing the whole text. Every JSON text the
// shell sends goes through here.
std::string json_text(const json& value);

// "file:///a%20b" -> "/a b"; non-file and malformed entries are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace quarn::shell
