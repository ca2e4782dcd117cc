#pragma once
// Temporary user homes with older homes, their daemons (the test daemon of
// tests/takeover serving ~/.corvel or ~/.hadrix), the adoption probe program
// and the checks every adoption test makes: where each file of an older home
// ended up.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace quarn::testing {

// Relative path -> content of every regular file under a folder (links not
// followed; a link is recorded as "-> target"). The daemon's own files
// ("daemon.*", "testd.*"), the marker "adopted-from" and the start log
// ("logs") are left out: they
// change while the test runs.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& root);

// Writes `tree` under `root` (folders made as needed).
void plant(const fs::path& root, const Tree& tree);

// A few files of every kind a home holds.
Tree sample_home(const std::string& tag);

// Every file of `tree` is, byte for byte, at exactly one of `a` and `b`
// (a place counts only when it is a real folder, not a link).
::testing::AssertionResult at_exactly_one(const Tree& tree, const fs::path& a, const fs::path& b);

// The lines of home/"logs/desktop-start.log".
std::vector<std::string> start_log(const fs::path& home);

struct ProbeRun {
  std::optional<int> code;
  std::string out;  // standard output, trimmed
};
// Runs the probe to its end (at most 60 s) with `env` on top of ours.
ProbeRun run_probe(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {});

// A private mount namespace for this test process, so that mounts made by a
// test vanish with it. False when it cannot be had (not root): the tests
// that need mounts skip.
bool private_mounts();

// A fresh user home (HOME) with the default home of this system, PLACE set to
// InApplications, the adoption state cleared; every daemon started is killed
// at the end.
class AdoptTest : public ::testing::Test {
 protected:
  AdoptTest();
  ~AdoptTest() override;

  fs::path corvel() const { return user_ / ".corvel"; }
  fs::path hadrix() const { return user_ / ".hadrix"; }
  fs::path quarn() const { return user_ / ".quarn"; }

  // Starts a test daemon serving `home` (config as for testd.json) and waits
  // until it answers. Returns its pid.
  pid_t start_daemon(const fs::path& home, const nlohmann::json& config = nlohmann::json::object());
  // A process that is no daemon (sleep), for the "doesn't look like" cases.
  pid_t start_sleeper();

  void track(pid_t pid) { pids_.push_back(pid); }

  TempDir tmp_;
  fs::path user_;
  std::vector<pid_t> pids_;
  int runtimes_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A SQLite database at `path` (its folder made) built by running
// `statements`; each failure is a test failure.
void make_database(const fs::path& path, const std::vector<std::string>& statements);

}  // namespace quarn::testing
