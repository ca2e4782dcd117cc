#include "app_sink.hpp"

#include "windows/offline.hpp"
#include "windows/policy.hpp"

namespace quarn {

void AppSink::up(std::uint16_t port) {
  // A failed grant leaves the daemon's pages without commands; the next
  // "ready" or window opening tries again. The windows move either way: the
  // grant also made the port the live one.
  (void)windows::grant_origin(app_, port);
  windows::retarget(app_, port);
}

void AppSink::summary(const link::Summary&) {
  // The dock badge and the menu-bar menu follow the summary here.
}

void AppSink::notify(const std::string&, const std::string&, const std::string&) {
  // The session notification (while no window has focus) is posted here.
}

void AppSink::offline() {
  // The badge and the menu-bar menu show the empty summary here, before the
  // windows go.
  windows::show_offline(app_);
}

}  // namespace quarn
