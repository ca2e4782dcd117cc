#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "adopt/home.hpp"
#include "adopt/login_item.hpp"
#include "adopt/relocate.hpp"
#include "app/diagnostics.hpp"
#include "desktop/app_sink.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "desktop/desktop_entry.hpp"
#include "desktop/menu.hpp"
#include "runtime.hpp"
#include "shell/single_instance.hpp"
#include "app/startup_app.hpp"
#include "sys/system.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_hooks.hpp"
#include "updater/app_updates.hpp"
#include "updater/count.hpp"
#include "updater/engine.hpp"
#include "updater/rollback.hpp"
#include "updater/updates.hpp"
#include "desktop/notify.hpp"
#include "windows/offline.hpp"
#include "util/thread.hpp"
#include "windows/fullscreen.hpp"
#include "windows/policy.hpp"

namespace quarn {

namespace fs = std::filesystem;

bool autostarted(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--autostart") return true;
  return false;
}

void manage_states(shell::Builder& builder) {
  windows::manage_states(builder);
  builder.manage(SignIns{});
}

namespace {

// The update state and service, made once on the main thread before any
// window or thread that could reach them exists, with the hooks of the
// notifications, the menus and the windows; the menus' update items start
// its check and install.
void register_updates(const shell::App& app) {
  updater::set_count_place({
      .in_applications = [] { return adopt::place() == adopt::Place::InApplications; },
      .settled = [] { return adopt::settled(); },
  });
  updater::UpdateHooks hooks;
  hooks.post_app = [app](const std::string& title, const std::string& body) { notify::post_app(app, title, body); };
  hooks.set_update = [app](const std::optional<std::string>& v) { tray::set_update(app, v); };
  hooks.tell_update = [app] { windows::tell_update(app); };
  auto lock = shell::SingleInstance::lock_path(app.config().identifier);
  hooks.rollback = updater::UpdateHooks::Rollback{updater::kComeUpLimit, app.args(), lock ? *lock : fs::path()};
  (void)app.manage(updater::make_updates(app, std::move(hooks)));
  set_update_hooks({
      .check_manually =
          [](const shell::App& a) { (void)a.state<updater::UpdatesRecord>().service->check(true); },
      .install_in_background =
          [](const shell::App& a) { a.state<updater::UpdatesRecord>().service->install_in_background(); },
  });
}

}  // namespace

Status setup(const shell::App& app, const LaunchInputs& inputs) {
  // 1. The main thread.
  MAIN_THREAD.set(std::this_thread::get_id());
  register_updates(app);

  // 2. The menu-bar item.
  if (auto st = tray::build(app); !st) return st;

  // 3. The two-copies notice of the relocation.
  auto data_dir = app.app_data_dir();
  adopt::two_copies_notice(data_dir ? std::optional(*data_dir) : std::nullopt, startup_hooks(app).post);
  // 4. From a bundle: the login item, refreshed on a thread of its own, and
  //    the desktop entry that docks, launchers and the notification service
  //    know Quarn by, following this copy.
  if (auto exe = sys::exe_path(); exe && in_app_bundle(*exe)) {
    spawn_thread([app, exe = *exe] { adopt::refresh_login_item(app, exe); });
    spawn_thread([app] { desktop_entry::refresh(app); });
  }
  // 5. The event link, in every run.
  //    (What it sees is kept for the diagnostics page.)
  link::spawn(diagnostics::watch_stream(std::make_shared<AppSink>(app)), home_dir() / "daemon.sock");

  // 6. Autostarted, and whether the first window waits for the daemon.
  bool autostart = autostarted(app.args());
  bool hold_first = !autostart && !inputs.perf;

  // 7. The runtime in the bundle: BUNDLE, the notices, the command scripts
  //    and INSTALLED, and the daemon and first-window threads.
  RuntimeFound found = runtime_step(app, hold_first, inputs.home_problem);
  bool runtime_found = found.runtime_found;
  hold_first = found.hold_first_window;

  // 8. With BUNDLE set and not translocated, the application menu gets its
  //    update items. (Update checking starts here with the updater.)
  if (const Bundle* b = BUNDLE.get(); b && !b->translocated) {
    fs::path bundle = b->runtime.parent_path().parent_path().parent_path();
    // Up after an update: the previous bundle, kept in case this version
    // failed to start, is taken from its watcher and removed on a worker.
    if (auto kept = updater::claim_kept(bundle, app.config().version)) {
      app.spawn([kept = *kept] {
        std::error_code ec;
        fs::remove_all(kept, ec);
      });
    }
    // Back after an update that did not come up: say so, and leave that
    // version to a person's choice.
    if (inputs.update_failed) {
      auto& record = app.state<updater::UpdatesRecord>();
      record.updates->state.with_lock([&](updater::UpdateState& s) { s.failed = inputs.update_failed; });
      notify::post_app(app, "Couldn't update Quarn",
                       updater::failed_update_body(*inputs.update_failed, app.config().version));
    }
    menu::refresh(app);
    // What a killed install left beside the bundle is cleaned on a worker (it
    // reads the bundle's folder), long before the first check 10 s on.
    app.spawn([bundle] { updater::clean_leftovers(bundle); });
    app.state<updater::UpdatesRecord>().service->start();
  }

  // 9. Windows.
  if (autostart && !inputs.home_problem) {
    // No window; without a runtime of its own, any daemon will do.
    if (!runtime_found) ensure_running();
    return {};
  }
  if (!hold_first) {
    // The daemon is pinged on a worker, never on this thread: the window is
    // built once the ping has answered. A window that cannot be made is as
    // fatal as a set-up step that fails.
    windows::open_main(app, "/", [app, perf = inputs.perf](Result<shell::Window> w) {
      if (w) {
        if (perf) perf::start(app, *w, *perf);
        return;
      }
      std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
      std::fflush(stderr);
      std::abort();
    });
  }
  return {};
}

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::StateChanged:  // full screen on or off, maybe at the same size
      windows::resized(window.app(), window.label());
      break;
    case shell::WindowEventKind::Focused:
      windows::note_focus(window.app(), window.label());
      break;
    default:
      break;
  }
}

void on_run_event(const shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      // The last window closing asks without a code: keep running in the
      // menu bar. A code (Quit) lets the exit proceed.
      if (!event.code) event.prevent_exit();
      break;
    case shell::RunEvent::Kind::Reopen:
      if (!event.has_visible_windows) windows::focus_or_open(app);
      break;
  }
}

void on_second_instance(const shell::App& app, const std::vector<std::string>&, const std::string&) {
  // The arguments and the working folder of the second launch have no effect.
  spawn_thread([app] { windows::focus_or_open(app); });
}

}  // namespace quarn
