#pragma once
// The application's start-up pieces handed to the shell by `main`: the
// set-up step, the window-event, run-event and second-instance handlers, and
// the first window. Everything here runs on the main thread unless its
// comment says otherwise.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace quarn {

// The thread that runs the event loop, recorded by the set-up step.
inline SetOnce<std::thread::id> MAIN_THREAD;

// What `main` learns before the shell exists and hands to the set-up step.
struct LaunchInputs {
  bool perf = false;                          // performance settings present
  std::optional<std::string> home_problem;    // from the home adoption
};

// True when an argument is exactly "--autostart".
bool autostarted(const std::vector<std::string>& args);

// The set-up step: once, on the main thread, when the event loop is ready.
Status setup(const shell::App& app, const LaunchInputs& inputs);

void on_window_event(const shell::Window& window, const shell::WindowEvent& event);
void on_run_event(const shell::App& app, shell::RunEvent& event);
// Any launch after the first: brings a window forward, or opens one.
void on_second_instance(const shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
// The command handler (main thread); false for names it does not handle.
bool handle_command(const shell::App& app, const shell::Invocation& call);

// The fixed appearance of every window, for `label` on `url`.
shell::WindowSettings window_settings(const std::string& label, const std::string& url);

// Opens a window on `path` of the daemon when one answers (its origin
// granted first), else on the offline page. Main thread; blocks for the ping
// (at most 1 second).
Result<shell::Window> open_window_on(const shell::App& app, const std::string& path);

// Brings the first window forward, or opens one on "/". Any thread.
void focus_or_open(const shell::App& app);

}  // namespace quarn
