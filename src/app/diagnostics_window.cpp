/*
 * Opens the one diagnostics window and answers its page's `diagnostics` command. `open` sends
 * `build_window` to the main thread, which brings the labelled window forward or builds it.
 * `command` checks the caller with `from_diagnostics`, reads what only the running application
 * knows, then moves that snapshot into a worker that observes, builds and redacts the sections and
 * resolves the call with `report_json`.
 */
#include "app/diagnostics_window.hpp"

#include "adopt/home.hpp"
#include "app/commands.hpp"
#include "app/diagnostics.hpp"
#include "shell/core.hpp"
#include "shell/permissions.hpp"
#include "updater/app_updates.hpp"
#include "windows/registry.hpp"

namespace quarn::diagnostics {

namespace {

// What the running application knows beyond the files: the event stream,
// the last feed check, the adoption's problem and a version that did not
// come up.
InApp in_app(const shell::App& app) {
  InApp known;
  known.stream = stream_seen();
  known.problem = adopt::problem();
  // Without an update record, or with one whose `updates` is empty, the last check and the failed
  // update stay unset.
  if (const auto* rec = app.try_state<updater::UpdatesRecord>(); rec && rec->updates) {
    if (auto last = rec->updates->last_check.copy()) known.last_check = CheckSeen{last->at, last->found, last->error};
    known.failed_update = rec->updates->state.with_lock([](const updater::UpdateState& s) { return s.failed; });
  }
  return known;
}

void build_window(const shell::App& app) {
  if (auto open = app.window(kWindowLabel)) {
    windows::bring_forward(*open);
    return;
  }
  auto settings = windows::window_settings(app, kWindowLabel, page_url());
  settings.title = "Quarn Diagnostics";
  // A page of our own with a title bar of the window manager's.
  settings.title_bar_overlay = false;
  settings.hidden_title = false;
  settings.init_script.clear();
  settings.inner_size = {760, 860};
  settings.min_inner_size = shell::Size{480, 400};
  (void)app.build_window(std::move(settings));
}

}  // namespace

std::string page_url() { return shell::local_url(kPagePath); }

void open(const shell::App& app) {
  if (app.on_main_thread()) {
    build_window(app);
    return;
  }
  (void)app.post_main([app] { build_window(app); });
}

Status from_diagnostics(const shell::Window& window) {
  auto url = windows::page_url(window);
  // The local path must equal kPagePath exactly; a query or fragment is not part of that path, so
  // it still passes.
  if (url && shell::is_local_page(*url) && shell::local_path(*url) == kPagePath) return {};
  return fail(NOT_ALLOWED);
}

void command(const shell::App& app, const shell::Invocation& call) {
  if (auto st = from_diagnostics(call.window); !st) {
    call.respond.reject(st.error());
    return;
  }
  InApp known = in_app(app);
  // `known` is read before the worker starts and is moved in; the slow reads, up to about a second
  // for the ping, happen off the main thread.
  app.spawn([app, known = std::move(known), respond = call.respond] {
    auto seen = observe(app.config(), app.core().autostart.get(), known, app.engine_version());
    respond.resolve(report_json(redacted(sections(seen), seen), seen.made));
  });
}

}  // namespace quarn::diagnostics
