#include "startup_app.hpp"

#include "app.hpp"
#include "runtime.hpp"
#include "sys/system.hpp"

namespace quarn {

StartupHooks startup_hooks(const shell::App& app) {
  StartupHooks hooks;
  // The application's own notification (`post_app`) goes through here once
  // the notifications module exists; until then the shell's notifier.
  hooks.post = [app](const std::string& title, const std::string& body) {
    (void)app.notify(shell::Notification{title, body, false});
  };
  // `open_first` of the window registry (which also releases the held first
  // window) goes here; until it exists, a window on "/" opened on the main
  // thread, its failure posted from there.
  hooks.open_first = [app]() -> Status {
    return app.post_main([app] {
      if (auto w = open_window_on(app, "/"); !w) {
        (void)app.notify(shell::Notification{"Quarn couldn't open a window", w.error(), false});
      }
    });
  };
  // `hold` on the first-window record goes here with the window registry.
  return hooks;
}

RuntimeFound runtime_step(const shell::App& app, bool hold_first_window,
                          const std::optional<std::string>& home_problem) {
  RuntimeSearch search;
  search.resources = resource_dir([app] { return app.resource_dir(); });
  if (auto exe = sys::exe_path()) search.exe = *exe;
  search.hold_first_window = hold_first_window;
  search.home_problem = home_problem;
  return find_runtime_and_start(search, startup_hooks(app));
}

}  // namespace quarn
