// AppCore: the events backends report, the exit request.
#include "shell/core.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "util/check.hpp"

namespace quarn::shell {

// permissions is built from the member that ctx was moved into, not from ctx itself; this works
// only while context is declared before permissions in AppCore.
AppCore::AppCore(Context ctx)
    : context(std::move(ctx)), permissions(context.manifest, context.capabilities) {}

void AppCore::require_main_thread(std::string_view what) const {
  QUARN_CHECK(on_main_thread(), std::string(what) + " runs on the main thread");
}

// Off the main thread, success means only that fn was queued: the Status fn returns later is
// discarded, so a caller learns of a failure only when the post is refused after the loop ended.
Status AppCore::change(std::function<Status()> fn) {
  if (on_main_thread()) return fn();
  if (!backend->post([fn = std::move(fn)] { (void)fn(); }))
    return fail("the application is not running");
  return {};
}

void AppCore::on_window_event(const std::string& label, const WindowEvent& ev) {
  if (on_window_event_handler) on_window_event_handler(Window(shared_from_this(), label), ev);
}

// The order matters: the handler hears Destroyed while the window's settings still exist, then the
// settings go, and only once the last label is gone is an exit requested, which the run-event
// handler may still prevent.
void AppCore::on_window_destroyed(const std::string& label) {
  on_window_event(label, WindowEvent{WindowEventKind::Destroyed, {}});
  window_settings.erase(label);
  // The removal and the emptiness test happen under one lock, so another thread's copy of the
  // labels never sees a half-updated list.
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
    hook(Window(shared_from_this(), label), url);
  }
}

void AppCore::on_load_failed(const std::string& label, const std::string& url) {
  auto it = window_settings.find(label);
  if (it != window_settings.end() && it->second.on_load_failed) {
    auto hook = it->second.on_load_failed;  // the hook may close the window
    hook(Window(shared_from_this(), label), url);
  }
}

// A window without settings or without a navigation hook lets every navigation proceed in the
// view.
NavDecision AppCore::on_navigation(const std::string& label, const Navigation& nav) {
  auto it = window_settings.find(label);
  if (it == window_settings.end() || !it->second.on_navigation) return NavDecision::Stay;
  auto hook = it->second.on_navigation;
  return hook(nav);
}

void AppCore::on_new_window(const std::string& label, const Navigation& nav) {
  auto it = window_settings.find(label);
  if (it != window_settings.end() && it->second.on_new_window) {
    auto hook = it->second.on_new_window;
    hook(nav);
  }
}

// Checks run in a fixed order: the arguments must be a JSON object, then the permission table is
// asked about the command for the committed page address and window, and only then is the command
// run.
void AppCore::on_invoke(const std::string& label, const std::string& page_url,
                        const std::string& command, const json& args, Responder respond) {
  if (!args.is_object()) {
    respond.reject("invalid arguments for command " + command + ": expected an object");
    return;
  }
  if (!permissions.allows(command, page_url, label)) {
    respond.reject(refused_text(command));
    return;
  }
  // These two commands pass the same permission check but are answered by the backend directly and
  // never reach command_handler.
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
  Invocation inv{command, args, Window(shared_from_this(), label), respond, page_url};
  bool handled = false;
  try {
    // With no command_handler installed, handled stays false and the page gets the unknown-command
    // rejection; an exception from the handler becomes the rejection text instead.
    handled = command_handler && command_handler(handle(), inv);
  } catch (const std::exception& e) {
    respond.reject(e.what());
    return;
  }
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

void AppCore::on_second_instance(const std::vector<std::string>& a, const std::string& cwd,
                                 const std::optional<Activation>& activation) {
  // The activation is stored before the handler runs, so a window the handler brings forward can
  // take it.
  if (activation) note_activation(*activation);
  if (second_instance_handler) second_instance_handler(handle(), a, cwd);
}

// An invalid token is dropped but its timestamp is kept: token "a b" with timestamp 1234 is stored
// as timestamp 1234 alone, while an invalid or empty token with timestamp 0 stores nothing and
// leaves the earlier activation in place.
void AppCore::note_activation(Activation a) {
  if (!a.token.empty() && !valid_activation_token(a.token)) a.token.clear();
  if (a.token.empty() && a.timestamp == 0) return;
  activation.replace(std::make_pair(std::move(a), std::chrono::steady_clock::now()));
  if (backend) backend->activation_noted();
}

// Only an activation strictly older than kActivationLimit is taken; at exactly 20 seconds it stays
// held.
std::optional<Activation> AppCore::take_expired_activation() {
  return activation.with_lock([](auto& held) -> std::optional<Activation> {
    if (!held || std::chrono::steady_clock::now() - held->second <= kActivationLimit) return std::nullopt;
    return std::exchange(held, std::nullopt)->first;
  });
}

// The slot is always emptied, even when the held activation is too old: one taken at 25 seconds is
// discarded and none is returned.
std::optional<Activation> AppCore::take_activation() {
  auto taken = activation.with_lock([](auto& held) { return std::exchange(held, std::nullopt); });
  if (!taken || std::chrono::steady_clock::now() - taken->second > kActivationLimit) return std::nullopt;
  return std::move(taken->first);
}

// A token is 1 to 512 characters, each between '!' and '~'; spaces, control characters and bytes
// of 0x7f and above fail whether char is signed or not.
bool valid_activation_token(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The first valid token in the order listed wins, with timestamp 0; both variables are removed
// from the environment whatever they held.
std::optional<Activation> take_launch_activation() {
  std::optional<Activation> out;
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* v = std::getenv(name);
    if (!out && v && valid_activation_token(v)) out = Activation{v, 0};
    ::unsetenv(name);
  }
  return out;
}

// A window whose visibility cannot be read counts as hidden; the labels are copied so the backend
// is asked without holding the lock.
void AppCore::on_reopen() {
  RunEvent ev;
  ev.kind = RunEvent::Kind::Reopen;
  for (const auto& label : labels.copy()) {
    auto v = backend->window_visible(label);
    if (v && *v) ev.has_visible_windows = true;
  }
  if (on_run_event_handler) on_run_event_handler(handle(), ev);
}

// Each report replaces the whole list; an empty list marks a drag without paths.
void AppCore::on_drag_paths(std::vector<std::string> paths) { drag.replace(std::move(paths)); }

// A prevented exit also clears restart, so a pending restart request is dropped with it; otherwise
// the code defaults to 0 (the last window closing) and the loop is told to stop.
void AppCore::request_exit(std::optional<int> code) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.code = code;
  if (on_run_event_handler) on_run_event_handler(handle(), ev);
  if (ev.prevented()) {
    restart = false;
    return;
  }
  exit_code = code.value_or(0);
  backend->quit_loop();
}

}  // namespace quarn::shell
