// The built Quarn.app, launched for real on a (virtual) display with a fresh
// home: the daemon is started through the agent, the first window loads the
// daemon's page, and the daemon and agent outlive the application. A daemon
// of another build already serving the home is replaced.
//
// The window's page is seen from the outside: the web view is the only client
// that talks TCP to the daemon's port (pings go over the Unix socket), so an
// established connection to that port means the window loaded the page.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <variant>

#include "e2e_support/bundle_support.hpp"
#include "e2e_support/user_session.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "runtime.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = build_dir() / "Quarn.app";
    runtime_ = app_ / "Contents/Resources/runtime";
    auto build = bundled_build(runtime_);
    if (!build) GTEST_SKIP() << "the bundle at " << app_ << " has no agent or no daemon yet";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    build_ = *build;
  }

  void TearDown() override {
    if (desktop_) {
      (void)desktop_->kill(SIGKILL);
      (void)desktop_->wait();
    }
    // The daemon runs under the agent, which ends with it.
    stop_daemons(home_, others_);
  }

  EnvPairs env() const {
    auto env = user_.env();
    env.push_back({"QUARN_HOME", home_.string()});
    return env;
  }

  void launch() {
    auto child = quarn::testing::launch(app_ / "Contents/MacOS/quarn-desktop", {}, env());
    ASSERT_TRUE(child.has_value()) << child.error();
    desktop_.emplace(std::move(*child));
  }

  // Our daemon answers with a port; the agent is its parent. Returns the
  // daemon's pid and port.
  std::pair<std::uint32_t, std::uint16_t> ours_under_the_agent() {
    std::optional<PingInfo> info;
    EXPECT_TRUE(poll_until([&] {
      info = ping_in(home_);
      return info && info->port && info->build == build_;
    }, 30s));
    if (!info || !info->pid || !info->port) return {0, 0};
    EXPECT_EQ(quarn::canonical(*info->node), quarn::canonical(runtime_ / "node"));
    auto parent = parent_of(*info->pid);
    EXPECT_TRUE(parent);
    if (parent) {
      auto line = ps_command_line(*parent);
      EXPECT_TRUE(line && line->starts_with(agent_program(runtime_).string()))
          << line.value_or("(no process)");
      agent_ = *parent;
    }
    return {*info->pid, *info->port};
  }

  TempDir tmp_;
  UserFolders user_{tmp_.path(), tmp_.path()};
  fs::path home_ = tmp_ / "h";
  fs::path app_, runtime_;
  std::string build_;
  std::optional<sys::Child> desktop_;
  std::uint32_t agent_ = 0;
  std::vector<std::uint32_t> others_;
};

TEST_F(DesktopE2E, FreshHomeDaemonThroughTheAgentWindowOnItsPage) {
  auto t0 = Clock::now();
  launch();
  auto [daemon, port] = ours_under_the_agent();
  ASSERT_NE(port, 0);
  auto answered = Clock::now();
  ASSERT_TRUE(poll_until([&, port = port] { return client_connected_to(port); }, 30s, 5ms))
      << "the first window did not load the daemon's page";
  auto loaded = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("launch to daemon answering: %lld ms; to the window on its page: %lld ms\n",
              static_cast<long long>(ms(answered - t0)), static_cast<long long>(ms(loaded - t0)));

  // Quitting the application leaves the daemon and the agent running.
  ASSERT_TRUE(desktop_->kill(SIGTERM));
  ASSERT_TRUE(desktop_->wait());
  desktop_.reset();
  auto info = ping_in(home_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, daemon);
  EXPECT_TRUE(sys::process_exists(agent_));
}

TEST_F(DesktopE2E, DaemonOfAnotherBuildIsReplaced) {
  auto started = start_old_build(runtime_, tmp_ / "old", env());
  ASSERT_TRUE(started.has_value()) << started.error();
  std::uint32_t foreign = *started;
  others_.push_back(foreign);
  ASSERT_TRUE(poll_until([&] {
    auto info = ping_in(home_);
    return info && info->port && info->build == "0.0.1+old";
  }, 20s));

  launch();
  auto [daemon, port] = ours_under_the_agent();
  ASSERT_NE(port, 0);
  EXPECT_NE(daemon, foreign);
  EXPECT_FALSE(sys::process_exists(foreign));
  EXPECT_TRUE(poll_until([&, port = port] { return client_connected_to(port); }, 30s, 5ms))
      << "the first window did not load the daemon's page";
}

}  // namespace
}  // namespace quarn::testing
