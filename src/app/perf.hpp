#pragma once
// The performance report: a measuring run of the daemon pages' terminal
// views, driven from outside. A program starts Quarn with QUARN_PERF_OUT (the
// report file) and QUARN_PERF_SIDS (the sessions to show); Quarn opens its
// first window at once, keeps it focused and on top, and evaluates the
// driver script in it every second. On the daemon's page the script waits for
// the sessions, shows the first four side by side, waits for their WebGL
// canvases, lets them settle 2 s, collects animation-frame intervals for
// 15 s and hands the report to the `perf_report` command, which writes it
// and ends Quarn with status 0. Nothing of this happens in a normal run.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::perf {

struct PerfConfig {
  // The report file: the variable's bytes as they are, no text conversion.
  std::filesystem::path out;
  // The sessions to show, in order; only valid session identifiers.
  std::vector<std::string> sids;

  bool operator==(const PerfConfig&) const = default;
};

// The settings from the two variables' values (null: unset): nothing without
// an output path. The identifiers are `sids` split at every ","; pieces that
// are not session identifiers (empty ones included) are dropped. `sids` that
// is unset or not UTF-8 text gives no identifiers. Pure; any thread.
std::optional<PerfConfig> config_from(const char* out, const char* sids);

// `config_from` on QUARN_PERF_OUT and QUARN_PERF_SIDS of this process. Any
// thread; reads the environment on every call.
std::optional<PerfConfig> config();

// The report file of this run, registered by `start` (a second registration
// keeps the first). Its presence is what makes `perf_report` write.
struct PerfOut {
  std::filesystem::path path;
};

// Set once the report has been written; the driver thread ends at its next
// wake-up.
inline std::atomic<bool> DONE{false};

// The driver script with `sids` in place of its placeholder (a compact JSON
// array of strings). Any thread.
std::string driver_script(const std::vector<std::string>& sids);

// Registers `PerfOut`, asks `window` for focus and to stay on top (errors
// ignored), and starts the driver thread: every second, until DONE, it
// evaluates the driver script in the window; when the window (or its web
// view) is gone it writes "perf: could not run the driver in the window: "
// and the error to standard error and ends. Main thread (the set-up step);
// returns at once.
void start(const shell::App& app, const shell::Window& window, const PerfConfig& settings);

// The body of the `perf_report` command: the daemon-page guard ("not allowed
// from this page"), then "not in perf mode" without `PerfOut`, then the
// report written as the whole content of the file (created or truncated; an
// I/O error is returned as its text and Quarn keeps running). On success
// DONE is set and the application asked to exit with status 0. Main thread;
// blocks for one small file write.
Status perf_report(const shell::App& app, const shell::Window& window, const std::string& report);

}  // namespace quarn::perf
