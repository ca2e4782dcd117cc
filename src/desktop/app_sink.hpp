#pragma once
// The application's sink for the event link: what the daemon's events do
// outside the windows. Every call runs on the link thread and returns
// quickly; work on windows, the badge and the menu-bar item goes to the main
// thread.
//
// - "ready" grants the daemon's origin its page commands, then moves the
//   windows of an older port to the announced one;
// - a summary sets the badge (the number of waiting sessions) and the
//   menu-bar item;
// - "notify" posts a session notification unless a window of the
//   application has focus;
// - the end of a subscription or a failed attempt makes the port no longer
//   live at once;
// - three failed attempts in a row clear the badge and the menu-bar item and
//   send the daemon windows to the offline page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/link.hpp"
#include "shell/shell.hpp"
#include "util/guarded.hpp"

namespace quarn {

class AppSink : public link::Sink {
 public:
  explicit AppSink(shell::App app) : app_(std::move(app)) {}

  void up(std::uint16_t port) override;
  void summary(const link::Summary& summary) override;
  void notify(const std::string& sid, const std::string& title, const std::string& body) override;
  void offline() override;
  // The daemon the link last heard "ready" from is gone or going: its port
  // stops being the live one at once (not only at `offline`), so a process
  // of another user that binds the freed port is never taken for the
  // daemon.
  void down() override;

  // Sets the badge and the menu-bar item from a summary, on the main thread.
  // Summaries that arrive faster than the main thread applies them are
  // folded: only the latest one still waiting is applied, so a storm of
  // events queues at most one application. Any thread; does not wait.
  void show(const link::Summary& summary);

  // The badge text for a summary: the number of waiting sessions, none
  // when nobody waits. Pure.
  static std::optional<std::string> badge_text(const link::Summary& summary);

 private:
  shell::App app_;
  // The port of the latest "ready" (link thread only).
  std::optional<std::uint16_t> last_up_;
  // The summary to apply next, while an application of it is posted.
  struct Pending {
    std::optional<link::Summary> summary;
    bool posted = false;
  };
  std::shared_ptr<Guarded<Pending>> pending_ = std::make_shared<Guarded<Pending>>();
};

}  // namespace quarn
