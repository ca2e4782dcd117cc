#pragma once
// The update state and service as the application registers them with the
// shell. The set-up step makes the record once, with the hooks the windows,
// menus and notifications modules provide, and starts the checker:
//
//   app.manage(updater::make_updates(app, {.post_app = ..., .set_update = ...,
//                                          .tell_update = ...}));
//   auto& u = app.state<updater::UpdatesRecord>();
//   updater::clean_leftovers(bundle);   // what a killed install left
//   u.service->start();
//
// Page commands reach it through `app.state<UpdatesRecord>()`.

#include <memory>

#include "shell/shell.hpp"
#include "updater/updates.hpp"

namespace quarn::updater {

struct UpdatesRecord {
  std::shared_ptr<Updates> updates;
  std::shared_ptr<UpdateService> service;
};

// The record for `app`: the engine's settings from the application's
// configuration (its version, the updater's key and requireSignedVersion,
// its feed address), the restart through the application handle, and `hooks`
// for the rest (a restart given there is kept). Any thread.
UpdatesRecord make_updates(const shell::App& app, UpdateHooks hooks);

}  // namespace quarn::updater
