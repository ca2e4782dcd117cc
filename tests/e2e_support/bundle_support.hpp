#pragma once
// Pieces shared by the tests that run the built Quarn.app's own runtime: the
// bundle check, the daemon's parent, a daemon of another build and the
// clean-up of what a test left running in its home.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "util/result.hpp"

namespace quarn::testing {

// The build of the bundled runtime at `runtime` (Quarn.app's
// Contents/Resources/runtime); nothing while the bundle has no agent or no
// daemon yet.
std::optional<std::string> bundled_build(const fs::path& runtime);

// The parent pid of `pid`, read from /proc.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// The agent's program inside the runtime: what its command line starts with.
fs::path agent_program(const fs::path& runtime);

// Starts the daemon of `runtime` as though it came from another build: `old`
// gets links to its node and daemon and the BUILD "0.0.1+old". The child is
// detached (reaped by a thread of its own); returns its pid.
Result<std::uint32_t> start_old_build(const fs::path& runtime, const fs::path& old,
                                      std::vector<std::pair<std::string, std::string>> env = {});

// Ends the daemon holding `home`'s lock (twice over, for one that replaced
// it) and kills `others`, waiting for each to be gone.
void stop_daemons(const fs::path& home, const std::vector<std::uint32_t>& others);

// Ends (TERM, then KILL) every process whose command line names `dir` or
// whose working folder is under it (the agent, the daemon and the session
// holders of a bundle in a test's folder), and waits until each is gone.
void end_processes_on(const fs::path& dir);

}  // namespace quarn::testing
