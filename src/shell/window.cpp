// The window and tray handles: queries wait for the main thread, changes are posted.
#include "shell/core.hpp"

namespace quarn::shell {

// The handle holds a share of the core and the label that names the window to the backend, so
// copies of a handle address the same window.
Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

// The returned App shares this handle's core.
App Window::app() const { return App(core_); }

// Both macros copy the core pointer and the label into locals so the closure owns them. The
// closure runs later on the main thread and must not reach back into this handle. An empty core
// ends the call with "window not found" before anything is queued.
#define QUARN_WINDOW_QUERY(T, member)                                   \
  if (!core_) return fail("window not found");                          \
  auto core = core_;                                                    \
  auto label = label_;                                                  \
  return core->query<T>([core, label] { return core->backend->member(label); })

// `[=]` also copies the method's arguments, such as the url or script text, into the closure,
// because the reference parameters may be gone when the main thread runs it.
#define QUARN_WINDOW_CHANGE(expr)                          \
  if (!core_) return fail("window not found");             \
  auto core = core_;                                       \
  auto label = label_;                                     \
  return core->change([=] { return core->backend->expr; })

// Each query returns the backend's answer for this label once the main thread has produced it.
Result<std::string> Window::url() const { QUARN_WINDOW_QUERY(std::string, window_url); }
Result<std::string> Window::loading_url() const { QUARN_WINDOW_QUERY(std::string, window_loading_url); }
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
// The items are copied into the closure, so the caller's vector can change right away.
Status Tray::set_menu(std::vector<MenuItem> items) const {
  auto core = core_;
  auto id = id_;
  return core->change([=] { return core->backend->tray_set_menu(id, items); });
}

}  // namespace quarn::shell
