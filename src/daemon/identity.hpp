#pragma once
// Recognising a daemon, and what else may run beside it, by its command
// line.
//
// Nothing is cached: every call asks the process table afresh. Synchronous,
// any thread. None reports an error: a process-status tool that cannot run
// is "not ours".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/ps.hpp"

namespace quarn {

// What a command line (as "/bin/ps -o command=" prints it) belongs to.
enum class CommandKind {
  Holder,   // a terminal holder
  Desktop,  // the desktop application
  Keeper,   // a keeper agent in keep mode
  Daemon,   // a daemon of this system or of an earlier product
  Other,    // anything else, including an empty line
};
// Pure: classifies a command line; the exclusions are tried in the order
// Holder, Desktop, Keeper before the daemon rule. Surrounding white space
// is ignored.
CommandKind classify_command(std::string_view command_line);

// The command line of `pid` (sys/ps.hpp). Blocks while ps runs.
using sys::ps_command_line;

// Whether `pid` runs a daemon of this system (or an earlier product). 0 and
// 1 never do. Blocks while "/bin/ps" runs.
bool pid_is_quarn(std::uint32_t pid);

// `pid_is_quarn`, and not this process itself: whether it may be stopped.
bool stoppable(std::uint32_t pid);

}  // namespace quarn
