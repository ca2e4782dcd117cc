#pragma once
// The application's sink for the event link. Every call runs on the link
// thread and returns at once; the work on windows is posted to the main
// thread by the windows module.
//
// A "ready" grants the daemon's origin its page commands and moves windows
// of an older port to the announced one; three failed attempts in a row send
// the daemon windows to the offline page. The badge, the menu-bar menu and
// the session notifications are the desktop-signals work that joins this
// sink later.

#include <cstdint>
#include <string>

#include "link.hpp"
#include "shell/shell.hpp"

namespace quarn {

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
