#pragma once
// The application's sink for the event link. Every call runs on the link
// thread and returns at once.
//
// A "ready" grants the daemon's origin its page commands, so that a page of
// a daemon that moved to a new port can reach the application. The badge,
// the menu-bar menu, the session notifications and the offline switch-over
// are the desktop-signals work that joins this sink later.

#include <cstdint>
#include <string>

#include "link.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn {

// The run-time capability "daemon-<port>": the daemon's commands for the
// origin "http://127.0.0.1:<port>", any path. A port granted before keeps
// its capability and is not added again. Any thread.
Status grant_origin(const shell::App& app, std::uint16_t port);

class AppSink : public link::Sink {
 public:
  explicit AppSink(shell::App app) : app_(std::move(app)) {}

  void up(std::uint16_t port) override;
  void summary(const link::Summary& summary) override;
  void notify(const std::string& sid, const std::string& title, const std::string& body) override;
  void offline() override;

 private:
  shell::App app_;
};

}  // namespace quarn
