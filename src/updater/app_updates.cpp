/*
 * Builds the shared update state and its service, and supplies a restart through the application
 * handle when the hooks carry none.
 */
#include "updater/app_updates.hpp"

namespace quarn::updater {

UpdatesRecord make_updates(const shell::App& app, UpdateHooks hooks) {
  if (!hooks.restart) hooks.restart = [app] { app.restart(); };
  auto updates = std::make_shared<Updates>();
  auto service = std::make_shared<UpdateService>(*updates, std::move(hooks), engine_options(app.config()),
                                                 configured_feed(app.config()));
  return {updates, service};
}

}  // namespace quarn::updater
