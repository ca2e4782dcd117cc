#pragma once
// What the menus start when the user asks for updates. The updater fills
// these in at set-up; until it does, the update items have nothing to start
// (and no update item offers a version, since `tray::available` is empty).

#include <functional>

#include "shell/shell.hpp"

namespace quarn {

struct UpdateHooks {
  // A check of the release feed asked for by the user ("manual"): it reports
  // its outcome by notifications. Runs on a worker of the shell.
  std::function<void(const shell::App&)> check_manually;
  // Installs the ready update and restarts. Runs on a worker of the shell.
  std::function<void(const shell::App&)> install_in_background;
};

// Replaces the hooks. Any thread.
void set_update_hooks(UpdateHooks hooks);
// A copy of the hooks. Any thread.
UpdateHooks update_hooks();

}  // namespace quarn
