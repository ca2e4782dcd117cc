#pragma once
// quarn-agent: runs the daemon (application mode) and keeps terminal holders
// alive across daemon restarts and updates (keep mode). A program of its own:
// it shares no code with the desktop application and meets it only through
// the command line, the file system and the process table.

#include <string>
#include <sys/types.h>
#include <vector>

namespace agent {

// What the keeper runs: LOG, NAME, PROGRAM and ARGS of the command line.
struct Holder {
  std::string log;
  std::string name;
  std::string program;
  std::vector<std::string> args;
};

// Application mode: starts the runtime's daemon and lives exactly as long as
// it does. Never returns.
[[noreturn]] void run_application();

// "--keep": starts the keeper, prints the holder's pid. Returns the exit status.
int run_launcher(char** argv, const Holder& holder);

// "--kept": starts the holder and waits for it. Returns the exit status.
int run_keeper(const Holder& holder);

// "--rekept": waits for an already running holder. Returns the exit status.
int run_resumed_keeper(const std::string& pid_text, const Holder& holder);

// Waits for the holder `pid` (a child of this process) while looking for a
// newer agent to re-execute; returns the holder's exit status (128 plus the
// signal number when it was killed).
int wait_for_holder(pid_t pid, const Holder& holder);

// The "QUARN_KEEPER_POLL_MS" interval in milliseconds: 10000 unless the
// variable holds a decimal number above 0.
int poll_interval_ms(const char* value);

// The status a shell would report for a wait status: the exit code, or 128
// plus the signal number.
int exit_status_of(int wait_status);

}  // namespace agent
