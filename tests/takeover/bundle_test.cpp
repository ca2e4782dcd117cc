// Takeover with the built Quarn.app's own runtime: the real agent starts the
// reference daemon in a fresh home, and a daemon of another build is
// replaced. Skipped when the bundle has no agent or no daemon yet.

#include <gtest/gtest.h>

#include <variant>

#include "e2e_support/bundle_support.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "runtime.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

std::string message(const Takeover& outcome) {
  return std::holds_alternative<Failed>(outcome) ? std::get<Failed>(outcome).message : "";
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = build_dir() / "Quarn.app/Contents/Resources/runtime";
    auto build = bundled_build(runtime_);
    if (!build) GTEST_SKIP() << "the bundle at " << runtime_ << " has no agent or no daemon yet";
    build_ = *build;
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
    BUNDLE.set(Bundle{runtime_, false});
  }

  void TearDown() override {
    // Our daemon runs under the agent, which ends with it.
    stop_daemons(home_, others_);
    BUNDLE.reset_for_tests();
    INSTALLED.reset_for_tests();
  }

  // Our daemon answers in the home, and runs as the agent's child.
  void expect_ours_under_the_agent() {
    auto info = ping_in(home_);
    ASSERT_TRUE(info && info->pid && info->port);
    EXPECT_EQ(info->build, build_);
    ASSERT_TRUE(info->node);
    EXPECT_EQ(quarn::canonical(*info->node), quarn::canonical(runtime_ / "node"));
    auto parent = parent_of(*info->pid);
    ASSERT_TRUE(parent);
    auto agent_line = ps_command_line(*parent);
    ASSERT_TRUE(agent_line);
    EXPECT_TRUE(agent_line->starts_with(agent_program(runtime_).string()))
        << *agent_line;
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "h";
  ScopedEnv home_env_{"HOME", tmp_.path().string()};
  ScopedEnv quarn_home_env_{"QUARN_HOME", home_.string()};
  fs::path runtime_;
  std::string build_;
  std::vector<std::uint32_t> others_;
};

TEST_F(BundleTest, FreshHomeStartsTheDaemonThroughTheAgent) {
  auto outcome = takeover(build_, runtime_ / "node");
  ASSERT_TRUE(std::holds_alternative<Started>(outcome)) << message(outcome);
  expect_ours_under_the_agent();

  // A second launch finds it.
  EXPECT_TRUE(std::holds_alternative<Ours>(takeover(build_, runtime_ / "node")));
}

TEST_F(BundleTest, DaemonOfAnotherBuildIsReplaced) {
  // The same daemon and node, from a runtime whose BUILD differs.
  auto started = start_old_build(runtime_, tmp_ / "old");
  ASSERT_TRUE(started.has_value()) << started.error();
  std::uint32_t foreign = *started;
  others_.push_back(foreign);
  ASSERT_TRUE(poll_until([&] {
    auto info = ping_in(home_);
    return info && info->port;
  }, 20s));
  ASSERT_EQ(ping_in(home_)->build, "0.0.1+old");

  auto outcome = takeover(build_, runtime_ / "node");
  ASSERT_TRUE(std::holds_alternative<Replaced>(outcome)) << message(outcome);
  EXPECT_FALSE(sys::process_exists(foreign));
  expect_ours_under_the_agent();
}

}  // namespace
}  // namespace quarn::testing
