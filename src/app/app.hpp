#pragma once
// The application's start-up pieces handed to the shell by `main`: the
// set-up step, the window-event, run-event and second-instance handlers, and
// the first window. Everything here runs on the main thread unless its
// comment says otherwise.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/perf.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"
#include "windows/registry.hpp"

namespace quarn {

// What `main` learns before the shell exists and hands to the set-up step.
struct LaunchInputs {
  std::optional<perf::PerfConfig> perf;       // performance settings, in a performance run
  std::optional<std::string> home_problem;    // from the home adoption
  // The version that did not come up, when this process is the previous
  // version put back after an update.
  std::optional<std::string> update_failed;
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

// Registers the application's state records that the windows and the
// commands own (`Granted`, `Live`, `Places`, `LastFocused`, `FirstWindow`,
// `SignIns`), in that order, after `Updates`. Before the build.
void manage_states(shell::Builder& builder);

}  // namespace quarn
