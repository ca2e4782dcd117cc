// The performance mode on the in-memory shell, with the application's real
// command handler and grants: `perf_report` with its guard and errors, the
// grant's report permission, and `start` (focus, on top, the driver
// evaluated every second until the window is gone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "app/app.hpp"
#include "app/perf.hpp"
#include "shell/permissions.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/support.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn::perf {
namespace {

using namespace std::chrono_literals;
using quarn::testing::poll_until;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using shell::json;
using shell::testing::FakeShell;

constexpr std::uint16_t kPort = 45679;

// The application's handlers on the in-memory shell, no daemon on the home's
// socket, and one window moved onto the daemon's page at kPort (granted).
class Perf : public ::testing::Test {
 protected:
  void SetUp() override {
    DONE.store(false);
    windows::set_browser_launcher([](const std::string&) {});
    manage_states(shell.builder());
    shell.builder().on_window_event(on_window_event).invoke_handler(handle_command).setup(
        [](const shell::App&) -> Status { return {}; });
    ASSERT_TRUE(shell.start({}, on_run_event));
    local = open();
    daemon = open();
    ASSERT_TRUE(windows::grant_origin(app(), kPort));
    ASSERT_EQ(shell.user_navigate(daemon, windows::daemon_url(kPort, "/")), shell::NavDecision::Stay);
  }
  void TearDown() override { DONE.store(true); }  // ends any driver thread at its next wake-up

  shell::App app() { return shell.app(); }

  std::string open() {
    std::string label;
    std::atomic<bool> done{false};
    windows::open_main(app(), "/", [&](Result<shell::Window> w) {
      if (w) label = w->label();
      done = true;
    });
    EXPECT_TRUE(poll_until([&] { return done.load(); }, 5s));
    return label;
  }

  Result<json> report(const std::string& label, const std::string& text) {
    return shell.invoke(label, "perf_report", {{"report", text}});
  }

  // Moves the daemon window to `port`, granted as in a performance run.
  void perf_page(std::uint16_t port) {
    ScopedEnv out("QUARN_PERF_OUT", (home / "any.json").string());
    ASSERT_TRUE(windows::grant_origin(app(), port));
    ASSERT_EQ(shell.user_navigate(daemon, windows::daemon_url(port, "/")), shell::NavDecision::Stay);
  }

  bool grant_has_report_permission(std::uint16_t port) {
    for (const auto& c : app().capabilities())
      if (c.identifier == "daemon-" + std::to_string(port))
        return std::count(c.permissions.begin(), c.permissions.end(), "allow-perf-report") == 1;
    ADD_FAILURE() << "no grant for " << port;
    return false;
  }

  TempDir home;
  ScopedEnv quarn_home{"QUARN_HOME", home.path().string()};
  ScopedEnv no_out{"QUARN_PERF_OUT", std::nullopt};
  FakeShell shell;
  std::string local, daemon;
};

TEST_F(Perf, OutsideAPerformanceRun) {
  // The grant made without QUARN_PERF_OUT does not carry the command ...
  EXPECT_FALSE(grant_has_report_permission(kPort));
  auto refused = report(daemon, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shell::refused_text("perf_report"));

  // ... and where a grant does (a performance run that never started its
  // driver, e.g. autostarted), the command answers that this is no such run.
  perf_page(kPort + 1);
  EXPECT_TRUE(grant_has_report_permission(kPort + 1));
  auto r = report(daemon, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not in perf mode");
  EXPECT_FALSE(std::filesystem::exists(home / "any.json"));
  EXPECT_TRUE(shell.running());
}

TEST_F(Perf, ReportIsWrittenAsDeliveredAndEndsTheRun) {
  perf_page(kPort + 1);
  quarn::testing::write_file(home / "report.json", std::string(5000, 'x'));  // replaced whole
  shell.on_main([&] {
    start(app(), *app().window(daemon), PerfConfig{home / "report.json", {"a", "b"}});
    // A second start keeps the first report file.
    start(app(), *app().window(daemon), PerfConfig{home / "other.json", {}});
  });

  // The shipped page is refused by the permission layer, before the command.
  auto from_local = report(local, "{}");
  ASSERT_FALSE(from_local);
  EXPECT_EQ(from_local.error(), shell::refused_text("perf_report"));
  auto bad = shell.invoke(daemon, "perf_report", {{"report", 12}});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(DONE.load());

  // A daemon page of an old port keeps its grant and is refused by the guard.
  ASSERT_TRUE(windows::grant_origin(app(), kPort + 2));
  auto stale = report(daemon, "{}");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "not allowed from this page");
  ASSERT_TRUE(windows::grant_origin(app(), kPort + 1));

  const std::string text = "{\"frames\":900,\"p50\":16.7,\"userAgent\":\"\xC3\xA9\"}";
  auto ok = report(daemon, text);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, json(nullptr));
  EXPECT_TRUE(DONE.load());
  EXPECT_EQ(quarn::testing::read_file(home / "report.json"), text);
  EXPECT_FALSE(std::filesystem::exists(home / "other.json"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

TEST_F(Perf, UnwritableReportKeepsRunning) {
  perf_page(kPort + 1);
  shell.on_main([&] { start(app(), *app().window(daemon), PerfConfig{home / "no-such-dir" / "r.json", {}}); });
  auto r = report(daemon, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(DONE.load());
  EXPECT_TRUE(shell.running());
  // Later deliveries are tried afresh (the page sends only once, though).
  std::filesystem::create_directories(home / "no-such-dir");
  EXPECT_TRUE(report(daemon, "{\"error\":\"x\"}"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

TEST_F(Perf, DriverEvaluatedEverySecondUntilTheWindowCloses) {
  // Standard error goes to a file for this test.
  auto err_file = home / "stderr";
  int saved = ::dup(2);
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);

  const std::string script = driver_script({"s1", "s2"});
  shell.on_main([&] { start(app(), *app().window(daemon), PerfConfig{home / "r.json", {"s1", "s2"}}); });
  auto w = shell.window(daemon);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_GE(w->focus_calls, 1);
  auto evals = [&] {
    auto fw = shell.window(daemon);
    return fw ? std::count(fw->evals.begin(), fw->evals.end(), script) : 0;
  };
  EXPECT_TRUE(poll_until([&] { return evals() >= 2; }, 5s));

  shell.close_button(daemon);
  const std::string line = "perf: could not run the driver in the window: window not found\n";
  bool said = poll_until([&] { return quarn::testing::read_file(err_file).find(line) != std::string::npos; }, 5s);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(said) << quarn::testing::read_file(err_file);
  EXPECT_TRUE(shell.running());  // the application stays
}

}  // namespace
}  // namespace quarn::perf
