#pragma once
// Temporary homes and runtimes with the test daemon (testd.cpp) as their
// "node", for the start and takeover tests.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace quarn::testing {

// A runtime folder: BUILD, node (the test daemon), quarn/cli.mjs and the
// daemon's switches in testd.json.
struct TestRuntime {
  fs::path dir;
  fs::path node() const { return dir / "node"; }
  fs::path cli() const { return dir / "quarn" / "cli.mjs"; }
  void configure(const nlohmann::json& config) const;
};
TestRuntime make_runtime(const fs::path& dir, const std::string& build, const nlohmann::json& config);

// One line per event of every test daemon of the home: "start PID", "term
// PID", "exit PID" (and whatever a test appends).
std::vector<std::string> events(const fs::path& home);
int count_events(const fs::path& home, const std::string& what);
int count_events(const fs::path& home, const std::string& what, pid_t pid);

// A fresh HOME with QUARN_HOME naming a home inside it, BUNDLE and INSTALLED
// cleared; every test daemon started in the home is killed at the end.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest();
  ~DaemonTest() override;

  // Starts `<runtime>/node <runtime>/quarn/cli.mjs start` as a detached
  // child (reaped by a thread of its own) and returns its pid.
  pid_t run_daemon(const TestRuntime& runtime);
  // Waits (up to 10 s) until the home answers a ping; false if it never did.
  bool wait_answering();
  // Ping of the home: the reported build, or nothing when no answer.
  std::optional<std::string> answering_build();

  TempDir tmp_;
  fs::path user_home_;
  fs::path home_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> quarn_home_env_;
  std::optional<ScopedEnv> node_env_;
  std::optional<ScopedEnv> cli_env_;
};

}  // namespace quarn::testing
