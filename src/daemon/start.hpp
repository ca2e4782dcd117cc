#pragma once
// Starting, taking over and stopping the daemon of a home.
//
// Exactly one daemon serves a home. These operations decide what to do about
// the daemon that is (or is not) there: start one and wait until it answers,
// recognise a daemon of this build and runtime as ours, stop a foreign one and
// replace it, stop one on behalf of the home adoption, and unload the launch
// services of earlier installations.
//
// Every wait here polls `ping_in` every 100 ms against a fixed deadline. All
// operations block (up to the deadlines named below) and run on worker
// threads, never on the thread that runs the user interface; only
// `ensure_running` returns at once, having started a thread of its own.
// Nothing here is locked: two concurrent starts may both launch, and the
// daemon's own lock decides which one holds the home.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace quarn {

// The outcome of `takeover`.
struct Ours {};      // a daemon of this build and runtime answers
struct Started {};   // none answered; ours was started and now answers
struct Replaced {};  // a foreign daemon was stopped; ours was started and answers
struct Failed {      // nothing usable; the text is for the user
  std::string message;
};
using Takeover = std::variant<Ours, Started, Replaced, Failed>;

// Makes sure a daemon of this build (the trimmed "BUILD" text of the runtime)
// running on the runtime's `node` answers in the home of `home_dir`, starting
// one, or stopping a foreign one and starting ours. Blocks for up to about
// 10 s (agent) + 10 s (stopping) + 8 s + 15 s.
Takeover takeover(const std::string& build, const std::filesystem::path& node);

// Starts a daemon (through the agent, then directly if no start is evident)
// and waits for ours; reports `outcome` once ours answers with a port.
// `node` is already canonical.
Takeover start_until_ours(const std::string& build, const std::string& node, Takeover outcome);

// True as soon as a daemon of ours (build, canonical node) answers with a
// port within `limit` of the call; replies of other daemons are ignored.
bool wait_for(const std::string& build, const std::string& node, std::chrono::seconds limit);

// Runs the home adoption (its problem is the error), then starts any daemon
// and waits until one answers with a port, whichever build it is. Blocks for
// up to about 30 s + 10 s (adoption) + 10 s + 8 s + 15 s.
Status start();

// Pings on a thread of its own and, when no port comes back, runs `start`
// (its result is discarded). Returns at once.
void ensure_running();

// Whether a daemon start is evidently under way: an agent in application
// mode is running (all command lines, "/bin/ps -ww -axo command=", decoded
// lossily), or the lock's process exists and is a daemon. Blocks while ps
// runs.
bool starting();

// The message for a start that produced no answer in time.
std::string start_slow();

// The outcome of `stop_daemon_in`.
struct NothingToStop {};
struct Refused {  // neither pid passed the stop test
  std::optional<std::uint32_t> pid;  // the pid the daemon reported, if any
};
struct Stopped {
  std::uint32_t pid;
};
struct StillRunning {
  std::uint32_t pid;
};
using StopOutcome = std::variant<NothingToStop, Refused, Stopped, StillRunning>;

// Stops the daemon answering in `home`: picks its reported pid, else its
// lock pid (whichever passes `test`), runs `before`, sends SIGTERM and waits
// up to `limit` until nothing answers and the process is gone. Runs on the
// caller's thread.
StopOutcome stop_daemon_in(const std::filesystem::path& home,
                           const std::function<bool(std::uint32_t)>& test,
                           const std::function<void()>& before, std::chrono::seconds limit);

// Runs one external command (program and arguments) with standard error
// discarded and waits for it; its exit status does not matter.
using QuietRunner = std::function<void(const std::vector<std::string>& argv)>;

// The launch-service labels of earlier installations, in unloading order.
inline constexpr const char* kOldAgentLabels[] = {"dev.quarn.daemon", "dev.corvel.daemon",
                                                   "dev.hadrix.daemon"};

// Unloads the launch services of earlier installations, for the default home
// only. On Linux "/bin/launchctl" does not exist: the calls fail to start and
// that is ignored, like a label that is not loaded.
void stop_old_agents();
void stop_old_agents(const QuietRunner& run);

// Installs the daemon's login service for a copy of the application without
// its own runtime; returns the installer's output. Blocks for up to 30 s.
Result<std::string> install_service();

// Whether `ps_output` (one command line a line) shows the agent at
// `agent_exe` running in application mode: a line equal to the path, or the
// path, a space and a first word other than "--keep", "--kept", "--rekept".
bool agent_running_in(std::string_view ps_output, std::string_view agent_exe);

}  // namespace quarn
