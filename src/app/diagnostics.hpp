#pragma once
// Quarn Diagnostics: the facts that say why Quarn is or is not working,
// gathered in one place, and the report a user can paste into a bug report.
//
// Three steps, kept apart so that each can be tested on its own:
//  - `observe` reads the facts (files, the process table, one ping of the
//    daemon) into an `Observed`. Reading changes nothing: it starts no
//    daemon, takes no lock and writes no file. It blocks for at most about
//    `kPingLimit` plus the process-status tool's run.
//  - `sections` turns the observations into the page's sections, each with
//    a status (ok / attention / problem), a status line and its facts. Pure.
//  - `redact` and `report_text` give the plain text: the user's home folder
//    written as "~", and no login code, cookie, install id or other secret.
//    Pure.
//
// The page (`diagnostics` command, app/diagnostics_window.hpp) and
// `quarn-desktop --diagnostics` show the same sections and the same text.
// Nothing here knows GTK or the application handle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adopt/home.hpp"
#include "daemon/identity.hpp"
#include "daemon/link.hpp"
#include "daemon/rpc.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace quarn::diagnostics {

using SystemTime = std::chrono::system_clock::time_point;

// How long the daemon's ping may take before the report says it ran out.
inline constexpr int kPingLimitSeconds = 1;
// How many lines of the start log the report shows.
inline constexpr std::size_t kLogLines = 12;

enum class Level { Ok, Attention, Problem };
std::string_view level_name(Level level);  // "ok", "attention", "problem"

struct Fact {
  std::string name;
  std::string value;
  bool operator==(const Fact&) const = default;
};

struct Section {
  std::string title;  // "Quarn", "Daemon", ...
  Level level = Level::Ok;
  std::string line;   // the status line, one sentence
  std::vector<Fact> facts;
};

// What the event link saw, recorded by `watch_stream` for this process.
struct StreamSeen {
  bool connected = false;
  std::optional<SystemTime> since;  // of the current state
  std::optional<std::uint16_t> port;
  std::optional<link::Summary> last_summary;
  std::optional<SystemTime> summary_at;
};

// The last feed check of this run (the update record keeps it).
struct CheckSeen {
  SystemTime at;
  std::optional<std::string> found;  // the version found
  std::optional<std::string> error;  // the check's error text
};

// What only the running application knows; absent in `--diagnostics`,
// which runs beside it as a process of its own.
struct InApp {
  std::optional<StreamSeen> stream;
  std::optional<CheckSeen> last_check;
  std::optional<std::string> problem;         // the home adoption's problem text
  std::optional<std::string> failed_update;   // a version that did not come up
};

// The daemon's answer to one ping, as the report tells it.
struct PingSeen {
  enum class Outcome { Answered, NoAnswer, TimedOut, NoSocket };
  Outcome outcome = Outcome::NoSocket;
  PingInfo info;
  std::string error;  // NoAnswer: the system's or the protocol's text
  std::chrono::milliseconds round_trip{0};
};

struct OlderHome {
  std::filesystem::path path;
  enum class Kind { Missing, Folder, Link, Other } kind = Kind::Missing;
  std::optional<std::filesystem::path> leads_to;  // Link: the resolved target
};

struct Observed {
  SystemTime made;
  std::optional<std::filesystem::path> user_home;  // HOME

  // Quarn
  std::string version;
  std::string build;
  std::optional<std::filesystem::path> exe;
  std::optional<std::filesystem::path> bundle;  // the ".app" the program lies in
  std::optional<std::string> runtime_build;     // the bundle's runtime, when complete
  adopt::Place place = adopt::Place::Unplaced;
  bool read_only = false;
  bool package_managed = false;
  std::string os;
  std::string desktop;
  std::string session;
  std::string engine;  // "WebKitGTK 2.46.0", or empty when unknown

  // Daemon
  std::filesystem::path home;
  bool socket_present = false;
  PingSeen ping;
  std::optional<std::uint32_t> lock_pid;
  bool lock_alive = false;
  std::optional<CommandKind> lock_kind;
  std::optional<bool> agent_running;  // nothing: this copy has no agent to look for
  std::size_t keepers = 0;

  // Event stream, last check, adoption problem: the running application's.
  std::optional<InApp> in_app;

  // Shell command
  std::optional<std::filesystem::path> on_path;        // `quarn` found on PATH
  std::optional<std::filesystem::path> on_path_leads;  // its resolved target
  std::filesystem::path stable_bin;                    // the home's "bin/quarn"
  bool stable_present = false;
  OlderHome system_link;  // "/usr/local/bin/quarn" (Folder stands for a plain file)

  // Login item
  std::optional<bool> login_on;
  std::string login_error;
  std::optional<std::string> login_exec;  // the entry's Exec value
  std::string login_exec_here;            // what it would be for this copy

  // Updates
  std::string feed;
  std::optional<std::string> blocker;
  bool counting = true;

  // Earlier products
  std::optional<std::string> adopted_from;
  std::optional<SystemTime> adopted_at;
  std::vector<OlderHome> older_homes;

  // Files
  std::vector<std::pair<std::filesystem::path, bool>> web_data;  // place, present
  std::filesystem::path start_log;
  bool start_log_present = false;
  std::vector<std::string> log_tail;

  // Secrets that must not appear in the report (the install id).
  std::vector<std::string> secrets;
};

// Reads every fact. `autostart` is the login-item plug-in to ask (the
// application's, or one made for the configuration; none: not known);
// `in_app` what the running application knows; `engine` the web engine's
// version text. Blocks (see the header comment); any thread.
Observed observe(const shell::Config& config, shell::Autostart* autostart, std::optional<InApp> in_app,
                 std::string engine);

// The sections, in the page's order: Quarn, Daemon, Event stream, Shell
// command, Login item, Updates, Earlier products, Files. Pure.
std::vector<Section> sections(const Observed& seen);

// `text` with the user's home folder written as "~" and every secret taken
// out: the given ones (the install id), login codes ("code=..."), cookies
// ("Cookie: ...", "Set-Cookie: ...") and tokens, keys and passwords given
// as "name=value". Pure.
std::string redact(std::string_view text, const std::optional<std::filesystem::path>& user_home,
                   const std::vector<std::string>& secrets);

// Every title, line and fact redacted. Pure.
std::vector<Section> redacted(std::vector<Section> sections, const Observed& seen);

// The plain-text report: a heading with the time it was made, then each
// section as "Title: status", its line and its facts. Pure.
std::string report_text(const std::vector<Section>& sections, SystemTime made);

// What the page receives: {"made": text, "sections": [{"title", "status",
// "line", "facts": [[name, value], ...]}], "text": the report}. Pure.
nlohmann::json report_json(const std::vector<Section>& sections, SystemTime made);

// "2026-12-15 17:45:30 UTC". Pure.
std::string utc_text(SystemTime at);

// The whole report, redacted, from observations. Pure.
std::string report_of(const Observed& seen);

// ---- Recording what the event link sees ------------------------------------

// Wraps `inner` so that this process's stream state is recorded on the way
// through (for `stream_seen`). Any thread.
std::shared_ptr<link::Sink> watch_stream(std::shared_ptr<link::Sink> inner);

// What the wrapped sink saw; nothing when no sink was wrapped in this
// process. Any thread.
std::optional<StreamSeen> stream_seen();

// ---- The command line -------------------------------------------------------

// Whether the arguments ask for the report on standard output.
bool wanted(const std::vector<std::string>& args);

// The report for `quarn-desktop --diagnostics`: observed without the
// running application, with the login-item plug-in made from the
// configuration. Blocks like `observe`.
std::string command_line_report(const shell::Config& config, std::string engine);

}  // namespace quarn::diagnostics
