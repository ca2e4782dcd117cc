// quarn-desktop: the process entry.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adopt/launch.hpp"
#include "app/app.hpp"
#include "app/diagnostics.hpp"
#include "desktop/menu.hpp"
#include "app/perf.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "sys/system.hpp"
#include "updater/privileged.hpp"
#include "sys/process.hpp"
#include "updater/rollback.hpp"
#include "updater/updates.hpp"
#include "util/check.hpp"

namespace {

// Builds the application context on a thread with an 8 MiB stack and waits
// for it. The build decompresses the embedded files and parses the
// configuration and the permission files with a recursive JSON parser; its
// own thread gives it the same stack on every machine, whatever stack limit
// (`ulimit -s`) the main thread was started with.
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
  if (rc != 0) quarn::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The launcher's startup identity, taken out of the environment before any
  // child process can inherit it: the daemon, a browser or a relaunched copy
  // would otherwise replay it.
  auto activation = shell::take_launch_activation();

  // 0. The watcher of an update's restart runs this program from the kept
  //    bundle, before anything else happens in the process.
  if (!args.empty() && args[0] == updater::kWatchFlag) return updater::watch_main({args.begin() + 1, args.end()});

  //    The administrator step of an update runs this program as root: it
  //    installs from the archive by itself, with this build's key and
  //    version, over the bundle it lies in, and does nothing else.
  if (!args.empty() && args[0] == updater::kInstallFlag) {
    auto context = build_context();
    auto exe = sys::exe_path();
    if (!context || !exe) {
      std::printf("%s\n", !context ? context.error().c_str() : exe.error().c_str());
      return 1;
    }
    updater::PrivilegedOptions o;
    o.current_version = context->config.version;
    o.pubkey = context->config.updater.pubkey;
    o.require_signed_version = context->config.updater.require_signed_version;
    o.own_bundle = updater::bundle_of(*exe);
    return updater::install_main({args.begin() + 1, args.end()}, o);
  }

  // The diagnostics report on standard output, and nothing else: no window,
  // no single-instance lock, no adoption, no file written.
  if (diagnostics::wanted(args)) {
    auto context = build_context();
    if (!context) {
      std::fprintf(stderr, "quarn: cannot build the application context: %s\n", context.error().c_str());
      return 101;
    }
    std::string report = diagnostics::command_line_report(context->config, shell::gtk::engine_version());
    std::fwrite(report.data(), 1, report.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // 1. Performance settings: present when QUARN_PERF_OUT is set; the version
  //    that failed, when this is the previous version put back.
  LaunchInputs inputs;
  inputs.perf = perf::config();
  inputs.update_failed = updater::take_failed_version();
  //    Children of this process that a run before the restart of an update
  //    started (this program runs again in the same process) are waited for
  //    here: their reapers ended with that run.
  sys::reap_inherited_children();

  // 2. The application context.
  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "quarn: cannot build the application context: %s\n", context.error().c_str());
    return 101;
  }

  // 3.-6. The launch-time adoption: where the bundle lies, the bundle's own
  //    name (when another copy took over, this process ends here), the
  //    older home and the older web data.
  auto adoption = adopt::at_launch(context->config.identifier, args);
  if (adoption.handed_over) return 0;
  inputs.home_problem = adoption.home_problem;

  // 7. The shell builder.
  shell::Builder builder(std::move(*context));
  // 8. Single instance, except in a performance run.
  if (!inputs.perf) builder.single_instance(on_second_instance);
  builder.launch_activation(activation);
  // 9. Autostart with the login item's argument.
  builder.autostart({"--autostart"});
  // 10./11. The shared state records: Granted, Live, Places, LastFocused,
  //     FirstWindow, SignIns. The update record (the engine reads its feed,
  //     key and limits from the configuration, and restarts through the
  //     application handle) is made by the set-up step's first line, before
  //     any window or thread exists, since it needs that handle.
  manage_states(builder);
  // 12. Handlers.
  builder.menu(menu::build)
      .on_menu_event(menu::on_event)
      .on_window_event(on_window_event)
      .invoke_handler(handle_command)
      .setup([inputs](const shell::App& app) { return setup(app, inputs); });

  // 13. The application.
  auto app = builder.build(shell::gtk::make_backend(), args);
  if (!app) fatal("error while building Quarn: " + app.error());
  // A launch that shows a window gets its web view ready now: the web
  // engine's processes start while the set-up step and the daemon start run.
  if (!autostarted(args) || inputs.home_problem) shell::gtk::prepare_window(*app);

  // 14. The event loop. Detached threads (the event link, daemon starts,
  // workers) may still run when it ends: the process ends there, with its
  // output flushed but without static destructors, which would race them.
  shell::end_process(shell::run(*app, on_run_event));
}
