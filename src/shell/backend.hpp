#pragma once
// What a shell backend implements (src/shell/gtk: GTK + WebKitGTK;
// src/shell/testing: in memory). The portable part of the shell (AppCore)
// calls these; application code never does.
//
// Thread: every member runs on the main thread, except `post` (any thread)
// and `notify` (any thread; blocks only when the notification waits).
// Window members name windows by label and fail with "window not found"
// when there is none.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quarn::shell {

class Backend {
 public:
  virtual ~Backend() = default;

  // Once, from Builder::build, before any other member.
  virtual Status init(AppCore& core) = 0;
  // Runs the event loop until `quit_loop`.
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Queues `fn` for the main thread; false once the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  // Calls `fn` on the main thread whenever `fd` becomes readable, until `fn`
  // answers false (the watch then ends; the descriptor stays open).
  virtual void watch_readable(int fd, std::function<bool()> fn) = 0;

  virtual Status create_window(const WindowSettings& settings) = 0;
  virtual Result<std::string> window_url(const std::string& label) = 0;
  virtual Result<std::string> window_loading_url(const std::string& label) = 0;
  virtual Result<bool> window_focused(const std::string& label) = 0;
  virtual Result<bool> window_full_screen(const std::string& label) = 0;
  virtual Result<bool> window_visible(const std::string& label) = 0;
  virtual Status window_navigate(const std::string& label, const std::string& url) = 0;
  virtual Status window_eval(const std::string& label, const std::string& script) = 0;
  virtual Status window_unminimize(const std::string& label) = 0;
  virtual Status window_show(const std::string& label) = 0;
  virtual Status window_focus(const std::string& label) = 0;
  virtual Status window_close(const std::string& label) = 0;
  virtual Status window_always_on_top(const std::string& label, bool on) = 0;
  virtual Status window_start_dragging(const std::string& label) = 0;
  virtual Status window_toggle_maximize(const std::string& label) = 0;

  virtual Status set_menu(const Menu& menu) = 0;

  virtual Status create_tray(const TraySettings& settings) = 0;
  virtual Status tray_set_title(const std::string& id, const std::optional<std::string>& text) = 0;
  virtual Status tray_set_tooltip(const std::string& id, const std::string& text) = 0;
  virtual Status tray_set_menu(const std::string& id, const std::vector<MenuItem>& items) = 0;

  virtual void set_badge(const std::optional<std::string>& text) = 0;
  virtual Result<NotifyAnswer> notify(const Notification& n, const std::string& sender) = 0;
  virtual void pick_folder(const std::optional<std::string>& parent_label, const FolderDialog& dialog,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Whether `build` takes the real per-user instance lock. The in-memory
  // backend answers false: tests drive second launches themselves.
  virtual bool uses_instance_lock() const { return true; }

  // The core recorded an activation for the next window presented (any
  // thread). A backend that must end an unused one later arranges it here.
  virtual void activation_noted() {}

  // Opens an address in the user's default browser (NavDecision::Browser).
  virtual void open_external(const std::string& url) = 0;

  // The web engine's name and version ("WebKitGTK 2.46.0"); empty when the
  // backend has none.
  virtual std::string engine_version() const { return {}; }
};

}  // namespace quarn::shell
