#pragma once
// A test user's session for the end-to-end tests: a HOME and XDG folders of
// its own (so that no test shares a runtime folder, a desktop entry or web
// data with another), the environment that points a program at them, and a
// few questions a test asks of the machine while Quarn runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "util/result.hpp"
#include "sys/process.hpp"

namespace quarn::testing {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The XDG folders "run" (0700), "config", "data" and "cache" under `base`,
// created at construction (with `more`, further folders relative to base,
// such as "config/autostart"), and `home` as the user's HOME.
class UserFolders {
 public:
  UserFolders(fs::path base, fs::path home, std::vector<std::string> more = {});

  const fs::path& home() const { return home_; }
  fs::path run() const { return base_ / "run"; }
  fs::path config() const { return base_ / "config"; }
  fs::path data() const { return base_ / "data"; }
  fs::path cache() const { return base_ / "cache"; }

  // HOME and the four XDG variables, for a child's environment.
  EnvPairs env() const;
  // The same as "NAME=value" lines, after the rest of this process's
  // environment less those names and `drop` (for a child that keeps the
  // display, the bus and PATH).
  std::vector<std::string> inherited_env(const std::vector<std::string>& drop = {},
                                         const EnvPairs& extra = {}) const;
  // Sets them in this process's environment (for tests that run the shell
  // in-process).
  void apply() const;

 private:
  fs::path base_;
  fs::path home_;
};

// Starts `program` with `args` and exactly `env`, standard input from
// /dev/null.
Result<sys::Child> launch(const fs::path& program, std::vector<std::string> args, EnvPairs env);

// Whether some socket on this machine is connected to 127.0.0.1:`port` as its
// client (established, remote end at the port): only the web views talk TCP
// to the daemon.
bool client_connected_to(std::uint16_t port);

// The first `name` on PATH; empty when there is none.
fs::path in_path(const std::string& name);

// A small real window manager (openbox) on this process's display, so that
// focus, stacking and full screen behave as on a desktop; nothing when it is
// not installed or does not start. The caller ends it.
std::optional<sys::Child> start_window_manager();

}  // namespace quarn::testing
