#pragma once
// The count on the application's launcher icon (the dock badge). On Linux
// it is the launcher-entry signal ("count", "count-visible") that docks and
// task bars follow, keyed to the application's desktop entry.

#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace quarn::badge {

// Shows `text` as the badge, or removes the badge when given none. Main
// thread only: anywhere else it is a programming error and ends the process.
// Does not block.
void set(const shell::App& app, std::optional<std::string> text);

}  // namespace quarn::badge
