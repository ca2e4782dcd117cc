#pragma once
// The start-up threads and the runtime step on the application shell: what
// the set-up step calls for its runtime step.

#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "app/startup.hpp"

namespace quarn {

// The hooks of the start-up threads on `app`: notifications through the
// shell's notifier, `hold` and `open_first` of the window registry. Any
// thread.
StartupHooks startup_hooks(const shell::App& app);

// The set-up step's runtime step for this application: its resources
// directory and executable, then `find_runtime_and_start`. Main thread.
RuntimeFound runtime_step(const shell::App& app, bool hold_first_window,
                          const std::optional<std::string>& home_problem);

}  // namespace quarn
