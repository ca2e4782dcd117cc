#pragma once
// The portable part of the shell behind `App`: the state registry, the window
// table with each window's settings and hooks, the permission table, the
// handlers, the worker pool and the exit state (one file per part:
// core.cpp, app.cpp, window.cpp, builder.cpp, run.cpp, workers.cpp). Backends call the `on_*`
// members on the main thread when something happens in a window, a menu or
// the loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/backend.hpp"
#include "shell/shell.hpp"
#include "shell/workers.hpp"
#include "util/guarded.hpp"

namespace quarn::shell {

struct AppCore : std::enable_shared_from_this<AppCore> {
  explicit AppCore(Context ctx);

  Context context;
  Permissions permissions;
  std::unique_ptr<Backend> backend;
  std::vector<std::string> args;
  std::thread::id main_thread;
  std::atomic<bool> loop_ended{false};

  // Handlers installed by the builder.
  SetupHandler setup;
  WindowEventHandler on_window_event_handler;
  RunEventHandler on_run_event_handler;
  MenuBuilder menu_builder;
  MenuEventHandler on_menu_event_handler;
  CommandHandler command_handler;
  SecondInstanceHandler second_instance_handler;
  std::optional<std::vector<std::string>> autostart_args;
  std::unique_ptr<Autostart> autostart;

  // State records.
  Guarded<std::unordered_map<std::type_index, std::shared_ptr<void>>> states;

  // Windows in creation order, with their settings (hooks). Main thread only
  // changes it; other threads read copies of the labels.
  Guarded<std::vector<std::string>> labels;
  std::map<std::string, WindowSettings> window_settings;  // main thread only
  Guarded<std::vector<std::string>> tray_ids;
  std::map<std::string, TraySettings> trays;  // main thread only

  Guarded<std::vector<std::string>> drag;
  // The latest activation the shell received (a launch's startup identity,
  // a second launch's, a notification's or a tray click's), not used yet.
  // The backend takes it for the next window it presents or creates; one
  // older than kActivationLimit is dropped (its launcher has given up).
  static constexpr std::chrono::seconds kActivationLimit{20};
  std::optional<Activation> launch_activation;
  void note_activation(Activation a);
  std::optional<Activation> take_activation();
  // The held activation once it is older than the limit (the backend ends
  // what is left of it); none while it is younger or when none is held.
  std::optional<Activation> take_expired_activation();
  Guarded<std::optional<std::string>> sender;
  Guarded<std::optional<std::pair<Activation, std::chrono::steady_clock::time_point>>> activation;
  WorkerPool workers;

  // Exit state.
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};

  App handle() { return App(shared_from_this()); }

  // The one test of "is this the main thread" in the shell, and the fatal
  // form for calls that can only work there (`what` names the call).
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  void require_main_thread(std::string_view what) const;

  // Calls `fn` on the main thread and waits for its answer for at most
  // kQueryLimit (directly when already there).
  template <class T>
  Result<T> query(std::function<Result<T>()> fn);
  // Runs `fn` on the main thread: directly when already there, else posted.
  Status change(std::function<Status()> fn);

  // Events from the backend (main thread).
  void on_window_event(const std::string& label, const WindowEvent& ev);
  void on_window_destroyed(const std::string& label);
  void on_page_load(const std::string& label, const std::string& url);
  void on_load_failed(const std::string& label, const std::string& url);
  NavDecision on_navigation(const std::string& label, const Navigation& nav);
  void on_new_window(const std::string& label, const Navigation& nav);
  // A page called the bridge. `page_url` is the committed address of the
  // calling document (the window's `url()` when the call arrived), never the
  // address of a navigation that has only started.
  void on_invoke(const std::string& label, const std::string& page_url, const std::string& command,
                 const json& args, Responder respond);
  void on_menu_event(const std::string& id);
  void on_tray_event(const std::string& tray_id, const std::string& item_id);
  // A second launch handed over (with its startup identity, when it had one).
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd,
                          const std::optional<Activation>& activation = std::nullopt);
  void on_reopen();
  void on_drag_paths(std::vector<std::string> paths);
  // Exit requests: from `App::exit` (with a code) and from the last window
  // closing (without). Unless prevented, the loop ends.
  void request_exit(std::optional<int> code);
};

template <class T>
Result<T> AppCore::query(std::function<Result<T>()> fn) {
  if (on_main_thread()) return fn();
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> value;
  };
  auto slot = std::make_shared<Slot>();
  bool posted = backend->post([slot, fn = std::move(fn)] {
    auto r = fn();
    std::lock_guard lock(slot->m);
    slot->value = std::move(r);
    slot->cv.notify_all();
  });
  if (!posted) return fail("the application is not running");
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, kQueryLimit, [&] { return slot->value.has_value(); }))
    return fail("the main thread did not answer in time");
  return std::move(*slot->value);
}

}  // namespace quarn::shell
