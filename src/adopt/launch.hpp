#pragma once
// The launch-time adoption, in the order `main` runs it before the shell
// exists: where the bundle lies, the bundle's own name, the older home and
// the older web data.
//
// Main thread, before any other thread of the application exists. Blocks:
// up to 3 s for the parent to end (before a relaunch, and before the web
// data is copied), 30 s on another copy's lock of an older home, 10 s
// stopping an older daemon, and the copy of the web data.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::adopt {

struct LaunchAdoption {
  // Another copy was started: this process ends at once (status 0).
  bool handed_over = false;
  // Why the older products' home was not carried over, if so.
  std::optional<std::string> home_problem;
};

// `locate`, `bundle_at_launch`, then (unless handed over) `home` and
// `web_data_at_launch`. `args` are the program's arguments without its name.
LaunchAdoption at_launch(std::string_view identifier, const std::vector<std::string>& args);

}  // namespace quarn::adopt
