#include "app/startup_app.hpp"

#include "app/app.hpp"
#include "desktop/notify.hpp"
#include "runtime.hpp"
#include "sys/system.hpp"
#include "windows/registry.hpp"

namespace quarn {

StartupHooks startup_hooks(const shell::App& app) {
  StartupHooks hooks;
  hooks.post = [app](const std::string& title, const std::string& body) { notify::post_app(app, title, body); };
  // The first window opens (or comes forward) without this thread waiting
  // for it; a window that cannot be made is reported from the main thread.
  hooks.open_first = [app]() -> Status {
    windows::open_first(app, [app](const std::string& error) {
      notify::post_app(app, "Quarn couldn't open a window", error);
    });
    return {};
  };
  hooks.hold_first_window = [app] { app.state<windows::FirstWindow>().hold(); };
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
