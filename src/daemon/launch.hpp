#pragma once
// One attempt to start a daemon for the current home, the external-command
// runner, and the desktop start log.
//
// start_via and run_command_with_timeout block their caller (an agent start
// up to about 10 s); call them from worker threads, never from the thread
// that runs the user interface. The others are short and may run anywhere.
// Nothing here keeps state: BUNDLE and INSTALLED (runtime.hpp) are read,
// never written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/result.hpp"

namespace quarn {

// The program to start and the script handed to it as first argument.
struct Launch {
  std::string node;
  std::string cli;  // empty when the program is itself the entry point
  bool operator==(const Launch&) const = default;
};

// How to start: through the keeper agent application, which starts the
// daemon under itself, or directly as a detached child of this application.
enum class Via { Agent, Direct };

// The log grows to this many bytes before it is moved aside to ".1".
inline constexpr std::uintmax_t kLogRotateBytes = 1048576;

// home/"logs/desktop-start.log".
std::filesystem::path start_log_in(const std::filesystem::path& home);

// Creates the home and its "logs" folder where they are missing, each with
// mode 0700: the log holds the daemon's output. Existing folders keep their
// mode. Fails with the system's text.
Status make_log_dir(const std::filesystem::path& home);

// Pure: a `Launch` from the bytes of "launch.json": an object with string
// members "node" and "cli" (others ignored), or an array of two strings in
// that order. Nothing for anything else, including bytes that are not JSON.
std::optional<Launch> parse_launch_json(std::string_view bytes);

// What to run for a daemon start: the bundle's runtime (or the installed
// command script), else QUARN_NODE/QUARN_CLI, else home/"launch.json".
// Fails with the user's message when none qualifies.
Result<Launch> launch_command();

// Issues one start. Success means the launch was issued, not that a daemon
// answers; the caller pings to learn that.
Status start_via(Via via);

// Runs `command` with standard input from the null device and both output
// streams captured, for at most `seconds`. Returns the trimmed standard
// output on success; otherwise the trimmed standard error, the trimmed
// standard output, "exit status N", "terminated by a signal", "timed out
// after N s" or the spawn's error text. A timed-out command is killed and
// reaped. Blocks up to `seconds` (checks every 50 ms).
Result<std::string> run_command_with_timeout(sys::Command command, unsigned seconds);

// Removes the quarantine attribute from `path` and, when `path` (not
// followed) is a directory, from everything in it, never through a link.
// What cannot be read is skipped and the rest still cleared; errors are
// ignored.
void clear_quarantine(const std::filesystem::path& path);

// Opens the log for appending, mode 0600 (created so, and set so when it had
// another mode). A log larger than kLogRotateBytes is first moved to the
// same name with ".1" appended. Fails with the error's text.
Result<sys::Fd> open_log(const std::filesystem::path& path);

// Appends `text` and a line feed to the log at `path`. Errors are ignored.
void note(const std::filesystem::path& path, std::string_view text);

// Appends `text` as a note to the current home's start log, creating
// home/"logs" when needed. Errors are ignored.
void log_start(std::string_view text);

// Waits for `child` on a thread of its own (sys::reap_detached); the result
// is discarded and the child is never stopped by this application.
void spawn_detached(sys::Child child);

}  // namespace quarn
