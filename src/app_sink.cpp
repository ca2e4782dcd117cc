#include "app_sink.hpp"

#include <mutex>

namespace quarn {

Status grant_origin(const shell::App& app, std::uint16_t port) {
  // Two threads may grant the same port at once (the link and a window
  // opening): one lock makes "look, then add" a single step.
  static std::mutex granting;
  std::lock_guard lock(granting);
  shell::Capability cap;
  cap.identifier = "daemon-" + std::to_string(port);
  for (const auto& c : app.capabilities())
    if (c.identifier == cap.identifier) return {};
  cap.remote = {"http://127.0.0.1:" + std::to_string(port)};
  cap.windows = {"*"};
  cap.permissions = {"allow-sign-in",           "allow-login-item-enabled", "allow-set-login-item",
                     "allow-install-count-get", "allow-install-count-set",  "allow-update-status",
                     "allow-install-update",    "allow-pick-folder",        "allow-dropped-paths",
                     shell::kAllowStartDragging, shell::kAllowToggleMaximize};
  return app.add_capability(std::move(cap));
}

void AppSink::up(std::uint16_t port) {
  // A failed grant leaves the daemon's pages without commands; the next
  // "ready" or window opening tries again.
  (void)grant_origin(app_, port);
  // Moving windows of an older port to this one joins here.
}

void AppSink::summary(const link::Summary&) {
  // The dock badge and the menu-bar menu follow the summary here.
}

void AppSink::notify(const std::string&, const std::string&, const std::string&) {
  // The session notification (while no window has focus) is posted here.
}

void AppSink::offline() {
  // Daemon windows go to the offline page here, and the badge and the
  // menu-bar menu show the empty summary.
}

}  // namespace quarn
