#pragma once
// Which daemon port the windows are on, which ports' pages may call the
// application's commands, and where a navigation goes.
//
// `Live` and `Granted` are state records of the application (registered at
// start, each behind its own lock, never both held at once). The pure rules
// (`nav_decision`, `is_daemon_url`, `caller_is_local`) are in address.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"
#include "windows/address.hpp"

namespace quarn::windows {

// The daemon port the windows are on now; none at start and while the
// windows show the offline page. Any thread; the lock is held for one read
// or one write.
class Live {
 public:
  Live() = default;
  Live(Live&& other) noexcept : port_(other.port_.copy()) {}
  std::optional<std::uint16_t> get() const { return port_.copy(); }
  void set(std::optional<std::uint16_t> port) { port_.replace(port); }
  // Clears the live port when it is `port` (one lock, so a port made live
  // meanwhile by someone else stays).
  void clear_if(std::uint16_t port) {
    port_.with_lock([&](std::optional<std::uint16_t>& p) {
      if (p == port) p.reset();
    });
  }

 private:
  Guarded<std::optional<std::uint16_t>> port_;
};

// The ports whose origin received the command grant in this run. Only grows.
class Granted {
 public:
  Granted() = default;
  Granted(Granted&& other) noexcept : ports_(other.ports_.copy()) {}
  Ports copy() const { return ports_.copy(); }

 private:
  friend Status grant_origin(const shell::App& app, std::uint16_t port);
  Guarded<Ports> ports_;
};

// The capability "daemon-<port>" for the origin "http://127.0.0.1:<port>"
// (any path), all windows, with the daemon pages' command permissions.
shell::Capability daemon_capability(std::uint16_t port, bool perf_report);

// Makes `port` the live port and, unless done before in this run, adds its
// capability to the shell. The `Granted` lock is held through the check and
// the addition, so concurrent grants of one port add one capability. A
// refused addition is returned and leaves `Granted` unchanged (a later call
// tries again). In a performance run (QUARN_PERF_OUT set) the capability also
// carries "allow-perf-report". Any thread; does not block beyond the two locks.
Status grant_origin(const shell::App& app, std::uint16_t port);

// The live port as a set (empty or one port). Any thread.
Ports live_ports(const shell::App& app);
// A copy of `Granted`. Any thread.
Ports daemon_ports(const shell::App& app);

// Opens `address` in the user's default browser: `xdg-open` with the address
// as its only argument (no shell in between), reaped by a thread of its own.
// A browser that cannot be started is not reported. Any thread; returns at
// once.
void open_in_browser(const std::string& address);

// What `open_in_browser` runs; tests put a recorder here. Any thread.
using BrowserLauncher = std::function<void(const std::string& address)>;
void set_browser_launcher(BrowserLauncher launcher);

}  // namespace quarn::windows
