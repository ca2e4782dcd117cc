/*
 * Builds the capability for a daemon port's origin, keeps the live and granted ports in the
 * application's `Live` and `Granted` states, and hands addresses to the browser through a launcher
 * that can be replaced. `grant_origin` is the only function here that adds to `Granted`, being its
 * friend. `live_ports` and `daemon_ports` return copies for the navigation and window-moving
 * rules. The launcher is a function-local guarded value whose default runs `xdg-open`.
 */
#include "windows/policy.hpp"

#include "app/perf.hpp"
#include "sys/process.hpp"

namespace quarn::windows {

namespace {

void launch_xdg_open(const std::string& address) {
  sys::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {address};
  cmd.in = sys::Stdio::null();
  cmd.out = sys::Stdio::null();
  cmd.err = sys::Stdio::null();
  cmd.group = sys::Group::NewSession;
  auto child = sys::spawn(std::move(cmd));
  if (!child) return;  // no browser: nothing to tell anyone
  sys::reap_detached(std::move(*child));
}

Guarded<BrowserLauncher>& launcher() {
  static Guarded<BrowserLauncher> l{BrowserLauncher(launch_xdg_open)};
  return l;
}

}  // namespace

shell::Capability daemon_capability(std::uint16_t port, bool perf_report) {
  shell::Capability cap;
  cap.identifier = "daemon-" + std::to_string(port);
  cap.remote = {"http://127.0.0.1:" + std::to_string(port)};
  cap.windows = {"*"};
  cap.permissions = {"allow-sign-in",           "allow-login-item-enabled", "allow-set-login-item",
                     "allow-install-count-get", "allow-install-count-set",  "allow-update-status",
                     "allow-install-update",    "allow-pick-folder",        "allow-dropped-paths",
                     shell::kAllowStartDragging, shell::kAllowToggleMaximize};
  if (perf_report) cap.permissions.push_back("allow-perf-report");
  return cap;
}

Status grant_origin(const shell::App& app, std::uint16_t port) {
  // The live port is set before the `Granted` lock is taken, so it changes even when the
  // capability addition below is refused.
  app.state<Live>().set(port);
  auto& granted = app.state<Granted>();
  return granted.ports_.with_lock([&](Ports& ports) -> Status {
    if (ports.contains(port)) return {};
    bool perf_report = perf::config().has_value();
    if (auto st = app.add_capability(daemon_capability(port, perf_report)); !st) return st;
    ports.insert(port);
    return {};
  });
}

Ports live_ports(const shell::App& app) {
  Ports out;
  if (auto p = app.state<Live>().get()) out.insert(*p);
  return out;
}

Ports daemon_ports(const shell::App& app) { return app.state<Granted>().copy(); }

void open_in_browser(const std::string& address) {
  // The launcher is copied out of the lock before it runs, so a slow launcher never holds the lock
  // and a concurrent replacement does not affect a run already started.
  auto run = launcher().copy();
  if (run) run(address);
}

void set_browser_launcher(BrowserLauncher l) {
  // An empty launcher puts the `xdg-open` default back.
  launcher().replace(l ? std::move(l) : BrowserLauncher(launch_xdg_open));
}

}  // namespace quarn::windows
