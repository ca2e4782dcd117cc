#pragma once
// The commands that pages call through the shell's bridge.
//
// Two kinds of page call them: the offline page shipped in the application
// (`connect`, `daemon_status`, `start_daemon`, `install_service`,
// `runtime_info`) and the daemon's pages on the live port (`sign_in`,
// `pick_folder`, `dropped_paths`, and the update, install-count, login-item
// and performance-report commands, which their own modules answer). The
// shell's permission table decides first; every command then checks its
// caller again with its guard, by the address of the calling page.
//
// Threads. `handle_command` runs on the main thread and never blocks: the
// guard reads the calling page's address there directly; blocking work (the
// daemon ping, start, service install and login-code mint) runs on the
// shell's workers and answers from there; the folder chooser is shown on the
// main thread and answers when the user is done; `runtime_info` (a few
// file-status reads) and `dropped_paths` answer at once. `SignIns` has its own lock,
// held only for its check and insertion.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace quarn {

// The refusal of a guard.
inline constexpr const char* NOT_ALLOWED = "not allowed from this page";

// The last accepted `sign_in` of each window (monotonic clock). Entries are
// never removed. Any thread.
class SignIns {
 public:
  using Clock = std::chrono::steady_clock;
  SignIns() = default;
  SignIns(SignIns&& other) noexcept : last_(other.last_.copy()) {}
  // Refuses (false) when the window's last accepted sign-in is less than 10
  // whole seconds old; otherwise records `now` for it and accepts.
  bool begin(const std::string& label, Clock::time_point now);

 private:
  Guarded<std::map<std::string, Clock::time_point>> last_;
};

// The page-side guards: ok when the calling window's page is a shipped page
// (`from_local`) or a daemon page on the live port (`from_daemon`);
// otherwise "not allowed from this page". On the main thread they read the
// address directly; elsewhere they wait up to 2 s for it.
Status from_local(const shell::Window& window);
Status from_daemon(const shell::App& app, const shell::Window& window);

// The folder chooser's texts, and its start folder: `start` when it is an
// absolute path of an existing directory, else (without `start`) HOME when
// that is one; otherwise the chooser's own default.
shell::FolderDialog folder_dialog(const std::optional<std::string>& start);

// The paths of the current drag, or none at all when any of them no longer
// exists (a stale drag). Paths that are not UTF-8 text are left out.
std::vector<std::string> dropped_paths(const shell::App& app);

// The command handler handed to the shell: answers `connect`,
// `daemon_status`, `start_daemon`, `install_service`, `runtime_info`,
// `sign_in`, `pick_folder`, `dropped_paths`, `diagnostics` (the diagnostics
// page's, app/diagnostics_window.hpp) and `perf_report` (which writes
// the report and ends the application, see perf.hpp); false for any other name
// (the shell then rejects the call with its own text). Main thread.
bool handle_command(const shell::App& app, const shell::Invocation& call);

}  // namespace quarn
