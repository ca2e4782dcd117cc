// quarn-desktop: the process entry.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "perf.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"

namespace {

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Builds the application context on a thread with an 8 MiB stack and waits
// for it.
quarn::Result<quarn::shell::Context> build_context() {
  struct Job {
    std::optional<quarn::Result<quarn::shell::Context>> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->out = quarn::shell::Context::build(quarn::shell::embedded_files());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  std::vector<std::string> args(argv + 1, argv + argc);

  // 1. Performance settings: present when QUARN_PERF_OUT is set.
  LaunchInputs inputs;
  inputs.perf = perf::config();

  // 2. The application context.
  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "quarn: cannot build the application context: %s\n", context.error().c_str());
    return 101;
  }

  // 3. `locate` records where the bundle lies.
  // 4. `bundle_at_launch` with the identifier; when another copy took over,
  //    return 0 here.
  // 5. `home` runs the home adoption; its problem text goes to inputs.home_problem.
  // 6. `web_data_at_launch` with the identifier.

  // 7. The shell builder.
  shell::Builder builder(std::move(*context));
  // 8. Single instance, except in a performance run.
  if (!inputs.perf) builder.single_instance(on_second_instance);
  // 9. Autostart with the login item's argument.
  builder.autostart({"--autostart"});
  // 10. The updater reads its endpoint, key and settings from the
  //     configuration (app.config().updater).
  // 11. The shared state records, in this order: Updates (with the updater),
  //     then Granted, Live, Places, LastFocused, FirstWindow, SignIns.
  manage_states(builder);
  // 12. Handlers. The application menu (`build`) and its `on_event` are
  //     handed over here by the menu module.
  builder.on_window_event(on_window_event)
      .invoke_handler(handle_command)
      .setup([inputs](const shell::App& app) { return setup(app, inputs); });

  // 13. The application.
  auto app = builder.build(shell::gtk::make_backend(), args);
  if (!app) panic("error while building Quarn: " + app.error());

  // 14. The event loop.
  return shell::run(*app, on_run_event);
}
