/*
 * Implements the shell's handles and its dispatch of backend events. Builder gathers handlers and
 * state records into one shared AppCore. build makes the calling thread the main thread, attaches
 * the backend, settles single-instance and installs the menu. run posts the set-up handler, runs
 * the loop and may exec the executable again. The backend reports events through AppCore's on_*
 * methods, which look up per-window or per-tray settings and call the hooks. App, Window and Tray
 * hold the shared AppCore and route changes through AppCore::change.
 */
#include "shell/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/autostart.hpp"
#include "shell/core.hpp"
#include "shell/single_instance.hpp"
#include "sys/system.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

namespace {

// Flushes stderr itself because abort ends the process without flushing stdio buffers or running
// exit handlers.
[[noreturn]] void programming_error(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------
// WorkerPool

void WorkerPool::spawn(std::function<void()> fn) {
  auto sh = shared_;
  std::unique_lock lock(sh->mutex);
  sh->queue.push_back(std::move(fn));
  // Waking one idle worker is enough even when spawns race, because a woken worker keeps popping
  // until the queue is empty.
  if (sh->idle > 0) {
    sh->cv.notify_one();
    return;
  }
  // At the bound the job stays queued; a running worker pops it once its current job returns.
  if (sh->threads >= max_) return;  // a busy worker takes it when done
  // The count rises under the lock before the thread exists, so racing spawns cannot exceed max_;
  // the lock is dropped before the thread is created.
  ++sh->threads;
  lock.unlock();
  std::thread([sh] {
    std::unique_lock lock(sh->mutex);
    while (true) {
      // A loop, not one wait: it covers spurious wake-ups and jobs taken first by another worker.
      // Workers never leave the outer loop.
      while (sh->queue.empty()) {
        ++sh->idle;
        sh->cv.wait(lock);
        --sh->idle;
      }
      auto job = std::move(sh->queue.front());
      sh->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        programming_error(std::string("uncaught exception in a worker: ") + e.what());
      }
      lock.lock();
    }
  }).detach();
}

// ---------------------------------------------------------------------------
// Responder

struct Responder::State {
  std::function<void(Result<json>)> send;
  std::atomic<bool> done{false};
  // Shared by every Responder copy, so this runs once the last copy is gone and rejects a call
  // nobody answered.
  ~State() {
    if (!done.exchange(true) && send) send(fail("the command produced no answer"));
  }
};

Responder::Responder(std::function<void(Result<json>)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::answer(Result<json> result) const {
  // The exchange admits one answer even when copies answer from several threads.
  if (!state_ || state_->done.exchange(true)) return;
  state_->send(std::move(result));
}
void Responder::resolve(json value) const { answer(std::move(value)); }
void Responder::reject(std::string text) const { answer(fail(std::move(text))); }

// ---------------------------------------------------------------------------
// Menus, accelerators, uri lists

MenuItem MenuItem::item(std::string id, std::string text, std::string accelerator, bool enabled) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::separator() { return standard(Predefined::Separator); }

MenuItem MenuItem::standard(Predefined kind, std::string text) {
  MenuItem m;
  m.predefined = kind;
  m.text = std::move(text);
  return m;
}

// Splits on '+' and treats every part but the last as a modifier. "Shift+Alt+F4" gives shift, alt
// and key "F4"; "Ctrl++" gives ctrl and key "+"; "Ctrl+" and an empty text fail with no key.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    // A '+' separates only after a non-empty part, so a '+' that begins a part becomes its text;
    // that is how the plus key is written.
    if (c == '+' && !cur.empty()) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    // Lower-cases a copy; the unsigned char cast keeps tolower defined for bytes above 127. A
    // repeated modifier just sets its flag again.
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      a.ctrl = true;
    } else if (m == "shift") {
      a.shift = true;
    } else if (m == "alt" || m == "option") {
      a.alt = true;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      a.super = true;
    } else {
      return fail("unknown modifier \"" + parts[i] + "\" in \"" + std::string(text) + "\"");
    }
  }
  a.key = parts.back();
  if (a.key.empty()) return fail("no key in \"" + std::string(text) + "\"");
  return a;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    if (!line.starts_with("file://")) continue;
    line.remove_prefix(7);
    if (line.starts_with("localhost/")) line.remove_prefix(9);
    if (!line.starts_with('/')) continue;  // another host
    // Query and fragment are cut before decoding, so an escaped '?' or '#' stays in the path.
    line = line.substr(0, line.find_first_of("?#"));
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      // A truncated or non-hex escape such as "%2" or "%zz" drops the whole entry.
      if (i + 2 >= line.size() || hex(line[i + 1]) < 0 || hex(line[i + 2]) < 0) {
        ok = false;
        break;
      }
      // Two hex digits give one byte: "%20" is 2*16+0 = 32, a space; i then skips both digits.
      char c = static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
      if (c == '\0') {
        ok = false;
        break;
      }
      path += c;
      i += 2;
    }
    if (ok) out.push_back(std::move(path));
  }
  return out;
}

// ---------------------------------------------------------------------------
// AppCore

AppCore::AppCore(Context ctx)
    : context(std::move(ctx)), permissions(context.manifest, context.capabilities) {}

// On the main thread fn runs now and its status is returned. Elsewhere fn is posted and its status
// dropped, so success only means the backend accepted the post.
Status AppCore::change(std::function<Status()> fn) {
  if (std::this_thread::get_id() == main_thread) return fn();
  if (!backend->post([fn = std::move(fn)] { (void)fn(); }))
    return fail("the application is not running");
  return {};
}

void AppCore::on_window_event(const std::string& label, const WindowEvent& ev) {
  if (on_window_event_handler) on_window_event_handler(Window(shared_from_this(), label), ev);
}

void AppCore::on_window_destroyed(const std::string& label) {
  // Destroyed is delivered before the settings and label are removed, so the handler still finds
  // this window among App::windows.
  on_window_event(label, WindowEvent{WindowEventKind::Destroyed, {}});
  window_settings.erase(label);
  // Closing the last window asks to exit without a code, which the run-event handler may prevent.
  bool last = labels.with_lock([&](std::vector<std::string>& v) {
    std::erase(v, label);
    return v.empty();
  });
  if (last) request_exit(std::nullopt);
}

void AppCore::on_page_load(const std::string& label, const std::string& url) {
  auto it = window_settings.find(label);
  if (it != window_settings.end() && it->second.on_page_load) {
    auto hook = it->second.on_page_load;  // the hook may close the window
    // Calling through the copy keeps the function alive if its settings entry is erased while it
    // runs.
    hook(Window(shared_from_this(), label), url);
  }
}

NavDecision AppCore::on_navigation(const std::string& label, const std::string& url) {
  auto it = window_settings.find(label);
  if (it == window_settings.end() || !it->second.on_navigation) return NavDecision::Stay;
  auto hook = it->second.on_navigation;
  return hook(url);
}

void AppCore::on_new_window(const std::string& label, const std::string& url) {
  auto it = window_settings.find(label);
  if (it != window_settings.end() && it->second.on_new_window) {
    auto hook = it->second.on_new_window;
    hook(url);
  }
}

void AppCore::on_invoke(const std::string& label, const std::string& page_url,
                        const std::string& command, const json& args, Responder respond) {
  // Checks run in a fixed order: argument shape, permission, the shell's two window commands, then
  // the application's handler. Each early path answers and returns at once; arguments [1,2] are
  // refused before any permission check.
  if (!args.is_object()) {
    respond.reject("invalid arguments for command " + command + ": expected an object");
    return;
  }
  if (!permissions.allows(command, page_url, label)) {
    respond.reject(refused_text(command));
    return;
  }
  // The dragging and maximise commands are served by the shell itself and never reach the command
  // handler.
  if (command == kStartDraggingCommand || command == kToggleMaximizeCommand) {
    auto st = command == kStartDraggingCommand ? backend->window_start_dragging(label)
                                               : backend->window_toggle_maximize(label);
    if (st) {
      respond.resolve(nullptr);
    } else {
      respond.reject(st.error());
    }
    return;
  }
  // The invocation holds a copy of the Responder, so the handler may keep it and answer later,
  // e.g. from App::spawn; if every copy is dropped unanswered, the call is rejected.
  Invocation inv{command, args, Window(shared_from_this(), label), respond};
  bool handled = false;
  try {
    handled = command_handler && command_handler(handle(), inv);
  } catch (const std::exception& e) {
    respond.reject(e.what());
    return;
  }
  // A handler that answered and then returned false keeps its first answer; this reject is then
  // ignored.
  if (!handled) respond.reject(unknown_command_text(command));
}

void AppCore::on_menu_event(const std::string& id) {
  if (on_menu_event_handler) on_menu_event_handler(handle(), id);
}

void AppCore::on_tray_event(const std::string& tray_id, const std::string& item_id) {
  auto it = trays.find(tray_id);
  if (it != trays.end() && it->second.on_menu_event) {
    auto hook = it->second.on_menu_event;
    hook(handle(), item_id);
  }
}

void AppCore::on_second_instance(const std::vector<std::string>& a, const std::string& cwd) {
  if (second_instance_handler) second_instance_handler(handle(), a, cwd);
}

void AppCore::on_reopen() {
  RunEvent ev;
  ev.kind = RunEvent::Kind::Reopen;
  // Iterates a copy of the labels so no lock is held during backend queries; a failed visibility
  // query counts as not visible.
  for (const auto& label : labels.copy()) {
    auto v = backend->window_visible(label);
    if (v && *v) ev.has_visible_windows = true;
  }
  if (on_run_event_handler) on_run_event_handler(handle(), ev);
}

void AppCore::on_drag_paths(std::vector<std::string> paths) { drag.replace(std::move(paths)); }

void AppCore::request_exit(std::optional<int> code) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.code = code;
  if (on_run_event_handler) on_run_event_handler(handle(), ev);
  // A prevented exit also clears a pending restart, so a later ordinary exit does not restart.
  if (ev.prevented()) {
    restart = false;
    return;
  }
  exit_code = code.value_or(0);
  backend->quit_loop();
}

// ---------------------------------------------------------------------------
// Window

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

// Both macros copy core and label so the lambda owns its references when it runs later or on
// another thread; only a handle without a core fails with "window not found" here.
#define QUARN_WINDOW_QUERY(T, member)                                   \
  if (!core_) return fail("window not found");                          \
  auto core = core_;                                                    \
  auto label = label_;                                                  \
  return core->query<T>([core, label] { return core->backend->member(label); })

// Captures by value because the change may be posted and run after this call returns, when the
// caller's arguments are gone.
#define QUARN_WINDOW_CHANGE(expr)                          \
  if (!core_) return fail("window not found");             \
  auto core = core_;                                       \
  auto label = label_;                                     \
  return core->change([=] { return core->backend->expr; })

Result<std::string> Window::url() const { QUARN_WINDOW_QUERY(std::string, window_url); }
Result<bool> Window::is_focused() const { QUARN_WINDOW_QUERY(bool, window_focused); }
Result<bool> Window::is_full_screen() const { QUARN_WINDOW_QUERY(bool, window_full_screen); }
Result<bool> Window::is_visible() const { QUARN_WINDOW_QUERY(bool, window_visible); }
Status Window::navigate(const std::string& url) const { QUARN_WINDOW_CHANGE(window_navigate(label, url)); }
Status Window::eval(const std::string& script) const { QUARN_WINDOW_CHANGE(window_eval(label, script)); }
Status Window::unminimize() const { QUARN_WINDOW_CHANGE(window_unminimize(label)); }
Status Window::show() const { QUARN_WINDOW_CHANGE(window_show(label)); }
Status Window::set_focus() const { QUARN_WINDOW_CHANGE(window_focus(label)); }
Status Window::close() const { QUARN_WINDOW_CHANGE(window_close(label)); }
Status Window::set_always_on_top(bool on) const { QUARN_WINDOW_CHANGE(window_always_on_top(label, on)); }

// ---------------------------------------------------------------------------
// Tray

Tray::Tray(std::shared_ptr<AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

Status Tray::set_title(std::optional<std::string> text) const {
  auto core = core_;
  auto id = id_;
  return core->change([=] { return core->backend->tray_set_title(id, text); });
}
Status Tray::set_tooltip(const std::string& text) const {
  auto core = core_;
  auto id = id_;
  return core->change([=] { return core->backend->tray_set_tooltip(id, text); });
}
Status Tray::set_menu(std::vector<MenuItem> items) const {
  auto core = core_;
  auto id = id_;
  return core->change([=] { return core->backend->tray_set_menu(id, items); });
}

// ---------------------------------------------------------------------------
// App

Status App::post_main(std::function<void()> fn) const {
  if (!core_->backend->post(std::move(fn))) return fail("the application is not running");
  return {};
}

bool App::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }
std::thread::id App::main_thread() const { return core_->main_thread; }

void App::spawn(std::function<void()> fn) const { core_->workers.spawn(std::move(fn)); }

void App::exit(int code) const {
  // Always posted, even on the main thread, so the run-event handler runs later from the loop, not
  // inside the caller; a refused post is ignored.
  auto core = core_;
  (void)core->backend->post([core, code] { core->request_exit(code); });
}

void App::restart() const {
  // run reads the flag after the loop ends; an exit prevented by the run-event handler clears it.
  core_->restart = true;
  exit(0);
}

const Config& App::config() const { return core_->context.config; }
const std::vector<std::string>& App::args() const { return core_->args; }
const std::string* App::resource(const std::string& name) const {
  auto it = core_->context.resources.find(name);
  return it == core_->context.resources.end() ? nullptr : &it->second;
}
std::vector<Capability> App::capabilities() const { return core_->permissions.capabilities(); }

std::optional<fs::path> App::resource_dir() const {
  auto exe = sys::exe_path();
  if (!exe) return std::nullopt;
  // Two levels up from the executable: /opt/x/bin/app gives /opt/x/Resources. The error_code
  // overload keeps a missing folder from throwing.
  fs::path dir = exe->parent_path().parent_path() / "Resources";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

Result<fs::path> App::app_data_dir() const {
  // Only absolute values count; a relative XDG_DATA_HOME is ignored. HOME=/home/u and identifier
  // org.ex give /home/u/.local/share/org.ex.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / config().identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / config().identifier;
  return fail("no application data folder: HOME is not set");
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  // emplace never overwrites: for a type already present it returns false, keeps the first value
  // and drops the new one.
  return core_->states.with_lock([&](auto& m) { return m.emplace(type, std::move(value)).second; });
}

void* App::state_any(std::type_index type, bool required) const {
  void* p = core_->states.with_lock([&](auto& m) -> void* {
    auto it = m.find(type);
    return it == m.end() ? nullptr : it->second.get();
  });
  if (!p && required)
    programming_error(std::string("state not managed: ") + type.name());
  return p;
}

Result<Window> App::build_window(WindowSettings settings) const {
  // The label is registered in both tables before create_window, so events the backend raises
  // while creating the window find its settings; a failed creation removes both again. Duplicate
  // labels are caught in window_settings.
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

Status App::set_menu(Menu menu) const {
  auto core = core_;
  return core->change([core, menu = std::move(menu)] { return core->backend->set_menu(menu); });
}

Status App::build_tray(TraySettings settings) const {
  // Unlike windows, the backend creates the tray first and the id is registered only after
  // success, so a failed creation leaves nothing behind.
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

void App::set_badge(std::optional<std::string> text) const {
  auto core = core_;
  (void)core->change([core, text] {
    core->backend->set_badge(text);
    return Status{};
  });
}

void App::set_notification_sender(const std::string& identity) const {
  core_->sender.with_lock([&](auto& s) {
    if (!s) s = identity;
  });
}

Result<NotifyAnswer> App::notify(const Notification& n) const {
  if (n.wait && on_main_thread())
    return fail("a notification that waits cannot be posted from the main thread");
  auto sender = core_->sender.copy().value_or(config().identifier);
  return core_->backend->notify(n, sender);
}

void App::pick_folder(std::optional<Window> parent, FolderDialog dialog,
                      std::function<void(std::optional<fs::path>)> done) const {
  if (!on_main_thread()) programming_error("pick_folder runs on the main thread");
  std::optional<std::string> label;
  if (parent) label = parent->label();
  core_->backend->pick_folder(label, dialog, std::move(done));
}

std::vector<std::string> App::drag_paths() const { return core_->drag.copy(); }

Autostart& App::autostart() const {
  if (!core_->autostart) programming_error("the autostart plug-in is not registered");
  return *core_->autostart;
}

// ---------------------------------------------------------------------------
// Builder and run

Builder::Builder(Context context) : core_(std::make_shared<AppCore>(std::move(context))) {}

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  // Each setter stores its value in the shared core and returns the builder for chaining; a later
  // call replaces the earlier value.
  core_->second_instance_handler = std::move(handler);
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> args) {
  core_->autostart_args = std::move(args);
  return *this;
}
Builder& Builder::menu(MenuBuilder build) {
  core_->menu_builder = std::move(build);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  core_->on_menu_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->on_window_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  core_->setup = std::move(handler);
  return *this;
}

Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  for (auto& [t, v] : states_)
    if (t == type) programming_error(std::string("state registered twice: ") + type.name());
  states_.emplace_back(type, std::move(value));
  return *this;
}

Result<App> Builder::build(std::unique_ptr<Backend> backend, std::vector<std::string> args) {
  auto core = core_;
  core->main_thread = std::this_thread::get_id();
  core->args = std::move(args);
  core->backend = std::move(backend);
  core->states.with_lock([&](auto& m) {
    for (auto& [t, v] : states_) m.emplace(t, v);
  });

  std::shared_ptr<SingleInstance> instance;
  // Single-instance is settled before the backend is initialised, and only with a handler and a
  // backend that uses the lock.
  if (core->second_instance_handler && core->backend->uses_instance_lock()) {
    std::error_code ec;
    Handover me{core->args, fs::current_path(ec).string()};
    auto got = SingleInstance::acquire(core->context.config.identifier, me);
    if (!got) return fail(got.error());
    // A launch that handed its arguments over ends here with status 0 through std::exit.
    if (got->first == SingleInstance::Outcome::HandedOver) std::exit(0);
    instance = std::make_shared<SingleInstance>(std::move(*got->second));
  }
  if (core->autostart_args) {
    const auto& cfg = core->context.config;
    std::string name = cfg.package_name.empty() ? cfg.identifier : cfg.package_name;
    core->autostart = std::make_unique<XdgAutostart>(name, cfg.product_name, *core->autostart_args);
  }
  if (auto st = core->backend->init(*core); !st) return fail(st.error());
  if (instance) {
    // The watcher holds the instance strongly but the core only weakly, so it does not keep the
    // core alive; a handover arriving after the core is gone is read and dropped.
    std::weak_ptr<AppCore> weak = core;
    core->backend->watch_readable(instance->fd(), [weak, instance] {
      auto handover = instance->read_handover();
      auto c = weak.lock();
      if (c && handover) c->on_second_instance(handover->args, handover->cwd);
      return true;
    });
  }
  App app(core);
  if (core->menu_builder) {
    // The menu builder runs once here with the finished App; its error or a refused set_menu fails
    // the build.
    auto menu = core->menu_builder(app);
    if (!menu) return fail(menu.error());
    if (auto st = core->backend->set_menu(*menu); !st) return fail(st.error());
  }
  return app;
}

int run(const App& app, RunEventHandler on_run_event) {
  auto core = app.core_ptr();
  // The executable's path as the loop starts. An update exchanges a new
  // bundle in at this path while the loop runs; the kernel's name for the
  // running image then points into the old tree, which is gone by the time
  // of the restart.
  auto start_exe = sys::exe_path();
  core->on_run_event_handler = std::move(on_run_event);
  (void)core->backend->post([core] {
    if (!core->setup) return;
    auto st = core->setup(core->handle());
    if (!st) programming_error("Failed to setup app: " + st.error());
  });
  core->backend->run_loop();
  core->loop_ended = true;
  if (core->restart) {
    std::vector<char*> argv;
    static std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (auto& a : core->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv returns only on failure; then, or without a known path, run returns the exit code
    // without restarting.
    if (start_exe) ::execv(start_exe->c_str(), argv.data());
  }
  return core->exit_code;
}

}  // namespace quarn::shell
