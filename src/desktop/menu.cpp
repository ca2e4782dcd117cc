/*
 * Builds the application's menu bar and carries out its items by id. Update items appear only for
 * a usable bundle, and the update entries check this again when they fire. Command installation
 * runs through a runner that set_command_runner can replace.
 */
#include "desktop/menu.hpp"

#include "app/diagnostics_window.hpp"
#include "desktop/notify.hpp"
#include "runtime.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_hooks.hpp"
#include "util/guarded.hpp"
#include "windows/registry.hpp"

namespace quarn::menu {

namespace {

using shell::MenuItem;
using shell::Predefined;

// The runner defaults to run_captured. on_event copies it per event, so replacing it does not
// touch an install that is already running.
Guarded<CommandRunner> RUNNER{CommandRunner(run_captured)};

// A missing bundle or a translocated one both count as unusable.
bool bundle_usable() {
  const Bundle* b = BUNDLE.get();
  return b && !b->translocated;
}

}  // namespace

Result<shell::Menu> build(const shell::App&) {
  shell::Menu menu;

  shell::Submenu app_menu{"Quarn", {MenuItem::standard(Predefined::About)}};
  if (bundle_usable()) {
    app_menu.items.push_back(MenuItem::item("app:check-updates", "Check for Updates\u2026"));
    // The restart item appears only while tray::available reports a version to update to.
    if (auto version = tray::available())
      app_menu.items.push_back(MenuItem::item("app:update", "Restart to Update to " + *version));
    app_menu.items.push_back(MenuItem::separator());
  }
  for (auto kind : {Predefined::Services, Predefined::Separator, Predefined::Hide, Predefined::HideOthers,
                    Predefined::ShowAll, Predefined::Separator, Predefined::Quit})
    app_menu.items.push_back(MenuItem::standard(kind));
  menu.submenus.push_back(std::move(app_menu));

  menu.submenus.push_back({"File",
                           {MenuItem::item("app:new-window", "New Window", "CmdOrCtrl+N"), MenuItem::separator(),
                            MenuItem::item("app:close-window", "Close Window", "CmdOrCtrl+Shift+W")}});

  shell::Submenu edit{"Edit", {}};
  for (auto kind : {Predefined::Undo, Predefined::Redo, Predefined::Separator, Predefined::Cut, Predefined::Copy,
                    Predefined::Paste, Predefined::SelectAll})
    edit.items.push_back(MenuItem::standard(kind));
  menu.submenus.push_back(std::move(edit));

  menu.submenus.push_back({"Window",
                           {MenuItem::standard(Predefined::Minimize), MenuItem::standard(Predefined::Maximize, "Zoom"),
                            MenuItem::separator(), MenuItem::standard(Predefined::BringAllToFront)}});

  menu.submenus.push_back({"Help",
                           {MenuItem::item("app:install-command", "Install `quarn` Command\u2026"),
                            MenuItem::item("app:diagnostics", "Quarn Diagnostics")}});
  return menu;
}

void set_command_runner(CommandRunner run) { RUNNER.replace(std::move(run)); }

void refresh(const shell::App& app) {
  auto menu = build(app);
  // build always returns a menu as shown, but a failed result would leave the current menu in
  // place.
  if (!menu) return;
  (void)app.set_menu(std::move(*menu));
}

void on_event(const shell::App& app, const std::string& id) {
  if (id == "app:new-window") {
    windows::open_main(app, "/");
  } else if (id == "app:close-window") {
    std::optional<shell::Window> target;
    // The focused window is closed first; a window whose focus cannot be read is skipped.
    // pick_window is the fallback.
    for (const auto& w : app.windows()) {
      auto focused = w.is_focused();
      if (focused && *focused) {
        target = w;
        break;
      }
    }
    if (!target) target = windows::pick_window(app);
    if (target) (void)target->close();
  } else if (id == "app:check-updates") {
    // The bundle is checked again when the item fires, not only when the menu was built.
    if (!bundle_usable()) return;
    // With no hook set nothing happens; otherwise the check runs on a spawned thread with its own
    // copy of the app.
    if (auto check = update_hooks().check_manually) app.spawn([app, check] { check(app); });
  } else if (id == "app:update") {
    if (!bundle_usable()) return;
    if (auto install = update_hooks().install_in_background) app.spawn([app, install] { install(app); });
  } else if (id == "app:diagnostics") {
    diagnostics::open(app);
  } else if (id == "app:install-command") {
    // The result is reported as an app notification, with a title and a body.
    start_install_command(RUNNER.copy(), [app](const std::string& title, const std::string& body) {
      notify::post_app(app, title, body);
    });
  }
}

}  // namespace quarn::menu
