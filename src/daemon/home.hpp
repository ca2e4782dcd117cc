#pragma once
// The daemon's home directory, the lock that names the process holding it,
// and recognising a daemon by its command line.
//
// Nothing here is cached: every call reads the environment, the file system
// or the process table afresh. All functions are synchronous, share no state
// and may run on any thread at once. None reports an error: a missing lock
// is no pid, a process-status tool that cannot run is "not ours".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The home directory. Never fails; absolute whenever "HOME" is. Reads HOME,
// QUARN_HOME, CORVEL_HOME, HADRIX_HOME and the working directory.
std::filesystem::path home_dir();

// What `home_dir` reads, for resolving a home without touching the process
// environment. An empty or unset variable is nullopt-equivalent.
struct HomeEnv {
  std::optional<std::string> home;         // HOME; "/" when unset
  std::optional<std::string> quarn_home;   // QUARN_HOME
  std::optional<std::string> corvel_home;  // CORVEL_HOME
  std::optional<std::string> hadrix_home;  // HADRIX_HOME
  std::optional<std::filesystem::path> cwd;  // "/" when unknown
};
// Pure: the home `home_dir` would give for this environment.
std::filesystem::path home_dir_in(const HomeEnv& env);

// Expands a home variable's value: "~" is the user home, "~/rest" is the
// user home joined with rest, anything else literal; a relative result is
// joined to `cwd`. No other tilde form is expanded.
std::filesystem::path home_from(std::string_view value, const std::filesystem::path& user_home,
                                const std::filesystem::path& cwd);

// The path with links and relative parts resolved (realpath), or unchanged
// when that fails; bytes that are not UTF-8 become U+FFFD. Call it as
// quarn::canonical: with a path argument, unqualified lookup also finds
// std::filesystem::canonical and the call is ambiguous.
std::string canonical(const std::filesystem::path& path);

// Pure: the pid named by the bytes of a "daemon.lock" (a JSON object with a
// numeric "pid", or a bare unsigned decimal with an optional "+"), accepted
// only from 2 to 4294967295.
std::optional<std::uint32_t> parse_lock(std::string_view bytes);

// The pid named by home/"daemon.lock"; nothing when the file is missing,
// unreadable, not UTF-8 or holds no acceptable pid.
std::optional<std::uint32_t> home_lock_pid(const std::filesystem::path& home);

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

// The command line of `pid` as "/bin/ps -o command= -p <pid>" prints it,
// decoded as UTF-8 with invalid bytes replaced, trimmed. Empty when there is
// no such process; nullopt when ps cannot be started. Blocks while ps runs.
std::optional<std::string> ps_command_line(std::uint32_t pid);

// Whether `pid` runs a daemon of this system (or an earlier product). 0 and
// 1 never do. Blocks while "/bin/ps" runs.
bool pid_is_quarn(std::uint32_t pid);

// `pid_is_quarn`, and not this process itself: whether it may be stopped.
bool stoppable(std::uint32_t pid);

// Text helpers for what other programs print or leave in files.
// Whether `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);
// `bytes` with every ill-formed sequence replaced by U+FFFD (one per
// maximal ill-formed part, as the usual lossy decoders do).
std::string lossy_utf8(std::string_view bytes);
// `text` (UTF-8) without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

}  // namespace quarn
