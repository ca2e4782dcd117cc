#pragma once
// Command lines of running processes, as the process-status tool
// "/bin/ps" prints them.
//
// ps runs with COLUMNS removed from its environment and with unlimited
// width ("-ww"): an exported COLUMNS would otherwise cut every line to that
// width. Both calls block while ps runs; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::sys {

// The command line of `pid` ("/bin/ps -ww -o command= -p <pid>"), decoded as
// UTF-8 with invalid bytes replaced, trimmed of white space. Empty when there
// is no such process; nullopt when ps cannot be started.
std::optional<std::string> ps_command_line(std::uint32_t pid);

// The command lines of all processes ("/bin/ps -ww -axo command="), one a
// line, decoded as UTF-8 with invalid bytes replaced: a process whose
// command line is not UTF-8 costs only its own line. nullopt when ps cannot
// be started or fails.
std::optional<std::string> ps_all_command_lines();

}  // namespace quarn::sys
