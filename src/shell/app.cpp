// App: the application handle.
#include "shell/core.hpp"

#include <algorithm>
#include <cstdlib>

#include "sys/system.hpp"
#include "util/check.hpp"
#include "util/utf8.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

// Hands `fn` to the backend's queue for the main thread; the backend answers false once its loop
// has ended, and that becomes a failed Status instead of a dropped task.
Status App::post_main(std::function<void()> fn) const {
  if (!core_->backend->post(std::move(fn))) return fail("the application is not running");
  return {};
}

bool App::on_main_thread() const { return core_->on_main_thread(); }
std::thread::id App::main_thread() const { return core_->main_thread; }

void App::spawn(std::function<void()> fn) const { core_->workers.spawn(std::move(fn)); }

// Nothing ends here: `request_exit` is queued for the main thread, and the lambda holds its own
// copy of the shared core so the core outlives this handle until the task runs. If the loop has
// already ended, the post fails and that result is ignored.
void App::exit(int code) const {
  auto core = core_;
  (void)core->backend->post([core, code] { core->request_exit(code); });
}

// The flag is set before `exit` queues its request, so it is already set when `request_exit` runs
// on the main thread.
void App::restart() const {
  core_->restart = true;
  exit(0);
}

const Config& App::config() const { return core_->context.config; }
const std::vector<std::string>& App::args() const { return core_->args; }
// Returns a pointer into the context's resource map, or null when there is no resource by that
// name; the Context does not change once built.
const std::string* App::resource(const std::string& name) const {
  auto it = core_->context.resources.find(name);
  return it == core_->context.resources.end() ? nullptr : &it->second;
}
std::vector<Capability> App::capabilities() const { return core_->permissions.capabilities(); }

// Goes two levels up from the executable, then into "Resources": /opt/q/bin/quarn gives
// /opt/q/Resources. Errors from `is_directory` go into `ec` and count as no folder.
std::optional<fs::path> App::resource_dir() const {
  auto exe = sys::exe_path();
  if (!exe) return std::nullopt;
  fs::path dir = exe->parent_path().parent_path() / "Resources";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

std::string App::engine_version() const { return core_->backend->engine_version(); }

// Only absolute values are used, so a relative XDG_DATA_HOME is skipped. With HOME=/home/u and
// identifier "dev.quarn.desktop" this gives /home/u/.local/share/dev.quarn.desktop.
Result<fs::path> App::app_data_dir() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / config().identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / config().identifier;
  return fail("no application data folder: HOME is not set");
}

// `emplace` never overwrites: a second value for a type that is already managed is discarded and
// the call answers false.
bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  return core_->states.with_lock([&](auto& m) { return m.emplace(type, std::move(value)).second; });
}

// Only the raw pointer leaves the lock. A missing state is fatal when `required` is set; otherwise
// the caller gets null.
void* App::state_any(std::type_index type, bool required) const {
  void* p = core_->states.with_lock([&](auto& m) -> void* {
    auto it = m.find(type);
    return it == m.end() ? nullptr : it->second.get();
  });
  if (!p && required) fatal(std::string("state not managed: ") + type.name());
  return p;
}

// The label goes into both `window_settings` and `labels` before the backend creates the window,
// and both are rolled back if creation fails, so a failed build leaves the label free. Only
// `labels` is locked; `window_settings` is used here only after the main-thread check.
Result<Window> App::build_window(WindowSettings settings) const {
  if (!on_main_thread()) return fail("windows are built on the main thread");
  if (settings.label.empty()) return fail("a window needs a label");
  if (core_->window_settings.contains(settings.label))
    return fail("a window labelled \"" + settings.label + "\" already exists");
  std::string label = settings.label;
  core_->window_settings[label] = settings;
  core_->labels.with_lock([&](auto& v) { v.push_back(label); });
  if (auto st = core_->backend->create_window(settings); !st) {
    core_->window_settings.erase(label);
    core_->labels.with_lock([&](auto& v) { std::erase(v, label); });
    return fail(st.error());
  }
  return Window(core_, label);
}

std::optional<Window> App::window(const std::string& label) const {
  bool found = core_->labels.with_lock(
      [&](auto& v) { return std::find(v.begin(), v.end(), label) != v.end(); });
  if (!found) return std::nullopt;
  return Window(core_, label);
}

// Iterates a copy of the labels, so the lock is not held while the handles are made.
std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (auto& l : core_->labels.copy()) out.emplace_back(core_, l);
  return out;
}

Status App::add_capability(Capability cap) const { return core_->permissions.add(std::move(cap)); }

bool App::allows(std::string_view command, std::string_view page_address,
                 std::string_view window_label) const {
  return core_->permissions.allows(command, page_address, window_label);
}

// The lambda owns the moved menu and a copy of the shared core, so both stay valid whenever
// `change` runs it.
Status App::set_menu(Menu menu) const {
  auto core = core_;
  return core->change([core, menu = std::move(menu)] { return core->backend->set_menu(menu); });
}

// Unlike `build_window`, this asks the backend first and records the id only after it succeeds, so
// there is nothing to roll back.
Status App::build_tray(TraySettings settings) const {
  if (!on_main_thread()) return fail("tray items are built on the main thread");
  if (core_->trays.contains(settings.id))
    return fail("a tray item \"" + settings.id + "\" already exists");
  if (auto st = core_->backend->create_tray(settings); !st) return st;
  core_->tray_ids.with_lock([&](auto& v) { v.push_back(settings.id); });
  core_->trays[settings.id] = std::move(settings);
  return {};
}

std::optional<Tray> App::tray(const std::string& id) const {
  bool found = core_->tray_ids.with_lock(
      [&](auto& v) { return std::find(v.begin(), v.end(), id) != v.end(); });
  if (!found) return std::nullopt;
  return Tray(core_, id);
}

// `set_badge` returns nothing, so the lambda reports an empty Status, and the result of `change`
// is discarded.
void App::set_badge(std::optional<std::string> text) const {
  auto core = core_;
  (void)core->change([core, text] {
    core->backend->set_badge(text);
    return Status{};
  });
}

// Only the first identity is kept; any later call leaves it as it is.
void App::set_notification_sender(const std::string& identity) const {
  core_->sender.with_lock([&](auto& s) {
    if (!s) s = identity;
  });
}

// A waiting notification blocks inside the backend, so it is refused on the main thread unless it
// is already answered. Without a sender set through `set_notification_sender`, the configured
// identifier is used.
Result<NotifyAnswer> App::notify(const Notification& n) const {
  if (n.wait && !n.answered && on_main_thread())
    return fail("a notification that waits cannot be posted from the main thread");
  auto sender = core_->sender.copy().value_or(config().identifier);
  // Texts carry paths, whose bytes need not be UTF-8; the notification
  // service takes UTF-8 only and would drop the whole notification.
  Notification valid = n;
  valid.title = lossy_utf8(n.title);
  valid.body = lossy_utf8(n.body);
  valid.desktop_entry = lossy_utf8(n.desktop_entry);
  return core_->backend->notify(valid, sender);
}

// The parent window is passed to the backend by its label only; the chosen folder, or none,
// arrives through `done`.
void App::pick_folder(std::optional<Window> parent, FolderDialog dialog,
                      std::function<void(std::optional<fs::path>)> done) const {
  core_->require_main_thread("pick_folder");
  std::optional<std::string> label;
  if (parent) label = parent->label();
  core_->backend->pick_folder(label, dialog, std::move(done));
}

std::vector<std::string> App::drag_paths() const { return core_->drag.copy(); }

// `core_->autostart` is set only when `Builder::autostart` was called before `build`.
Autostart& App::autostart() const {
  QUARN_CHECK(core_->autostart, "the autostart plug-in is not registered");
  return *core_->autostart;
}

}  // namespace quarn::shell
