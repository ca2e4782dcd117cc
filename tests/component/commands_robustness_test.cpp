// Page commands called with arbitrary arguments, from both kinds of page:
// every call is answered (a result or an error text) within its limit, never
// crashes the application, and no window moves. Inputs come from a fixed
// seed: random JSON values, hostile strings ("start" folders with a NUL
// byte, relative paths, files, 1 MiB strings) under the known keys and
// others. No daemon answers, so nothing may navigate.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "app/app.hpp"
#include "shell/testing/fake_shell.hpp"
#include "support/support.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using shell::json;
using shell::testing::FakeShell;

// Seeded generator of hostile command arguments; each method draws from the one rng_, so the same
// seed and the same order of calls give the same sequence of inputs.
class Values {
 public:
  explicit Values(std::uint32_t seed, std::filesystem::path dir) : rng_(seed), dir_(std::move(dir)) {}

  std::string text() {
    switch (pick(9)) {
      case 0: return "";
      case 1: return dir_.string();
      case 2: return (dir_ / "file").string();
      // The NUL byte sits right after the real temp folder, so code that stops at the NUL would
      // see an existing folder.
      case 3: return dir_.string() + std::string(1, '\0') + "/etc";
      case 4: return "relative/path";
      case 5: return "../../..";
      // 1 << 20 is 1048576 characters, all 'a' or all '/' depending on one pick.
      case 6: return std::string(1 << 20, "a/"[pick(2)]);
      case 7: return "/" + std::string(5000, 'x') + "/\xC3\xA9";
      default: {
        std::string s;
        // pick(20) gives 0 to 19 characters, each in 1..126, so this case never yields a NUL.
        for (int i = pick(20); i > 0; --i) s += static_cast<char>(1 + pick(126));
        return s;
      }
    }
  }

  json value(int depth = 0) {
    // Past depth 2 only cases 0 to 4 (scalars and text) can come up, which stops arrays and
    // objects from nesting without end.
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // rng_() is a 32-bit unsigned value; subtracting 2^31 spreads it over the signed 32-bit
      // range, e.g. 0 becomes -2147483648.
      case 2: return static_cast<std::int64_t>(rng_()) - (1LL << 31);
      case 3: return 1e300;
      case 4: return text();
      case 5: {
        json a = json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: return args(depth + 1);
    }
  }

  json args(int depth = 0) {
    json o = json::object();
    static const char* keys[] = {"start", "on", "report", "code", "", "__proto__"};
    // Zero to two keys from six, including the empty key and "__proto__"; a repeated key
    // overwrites, so the object may end with fewer entries.
    for (int i = pick(3); i > 0; --i) o[keys[pick(6)]] = value(depth + 1);
    return o;
  }

  // n must be positive, since a zero n would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

 private:
  std::mt19937 rng_;
  std::filesystem::path dir_;
};

// Runs up to 300 random commands against one local window and one daemon-page window, checking
// after each call that the shell still runs and neither window has moved.
TEST(CommandsRobustness, ArbitraryArgumentsFromEitherPage) {
  quarn::testing::TempDir home;
  quarn::testing::ScopedEnv quarn_home("QUARN_HOME", home.path().string());
  quarn::testing::write_file(home / "file", "not a folder");
  // A no-op launcher, so no command can open an outside browser; it is reset at the end of the
  // test.
  windows::set_browser_launcher([](const std::string&) {});

  FakeShell shell;
  manage_states(shell.builder());
  shell.builder().autostart({"--autostart"});
  shell.builder().on_window_event(on_window_event).invoke_handler(handle_command).setup(
      [](const shell::App&) -> Status { return {}; });
  ASSERT_TRUE(shell.start({}, on_run_event));
  auto app = shell.app();

  std::string local, daemon;
  std::atomic<int> opened{0};
  // The callbacks may run on another thread, hence the atomic counter and the poll until both
  // windows exist.
  windows::open_main(app, "/", [&](Result<shell::Window> w) {
    local = w->label();
    ++opened;
  });
  windows::open_main(app, "/", [&](Result<shell::Window> w) {
    daemon = w->label();
    ++opened;
  });
  ASSERT_TRUE(quarn::testing::poll_until([&] { return opened == 2; }, 5s));
  // The daemon window is placed on an allowed daemon page first, so every later check can compare
  // it against that exact URL.
  ASSERT_TRUE(windows::grant_origin(app, 45678));
  const std::string daemon_page = windows::daemon_url(45678, "/s/abc?x=1#y");
  ASSERT_EQ(shell.user_navigate(daemon, daemon_page), shell::NavDecision::Stay);
  const std::string local_page = windows::offline_url();

  // The user answers every folder chooser (cancel or a folder, in turn).
  std::atomic<bool> done{false};
  // Answers each folder request in arrival order, alternating cancel (even index) and the home
  // folder (odd index), so pick_folder never waits; it captures locals by reference and must be
  // joined before they go.
  std::thread chooser([&] {
    std::size_t answered = 0;
    while (!done) {
      auto requests = shell.folder_requests();
      for (; answered < requests.size(); ++answered)
        shell.answer_folder(answered, answered % 2 ? std::optional(home.path()) : std::nullopt);
      std::this_thread::sleep_for(5ms);
    }
  });

  // start_daemon and install_service really start programs: called from the
  // daemon page only, where their guard refuses them.
  const std::vector<std::string> from_local = {"connect", "daemon_status", "runtime_info", "sign_in",
                                               "pick_folder", "dropped_paths", "update_status",
                                               "diagnostics", "no_such_command"};
  const std::vector<std::string> from_daemon = {"connect", "daemon_status", "start_daemon",
                                                "install_service", "runtime_info", "sign_in",
                                                "pick_folder", "dropped_paths", "perf_report",
                                                "update_status", "install_update", "install_count_get",
                                                "install_count_set", "login_item_enabled", "set_login_item",
                                                "diagnostics", ""};
  // A fixed seed, so a failing input recurs on every run.
  Values values(20261215, home.path());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
    bool on_local = values.pick(2) == 0;
    const auto& names = on_local ? from_local : from_daemon;
    std::string command = names[static_cast<std::size_t>(values.pick(static_cast<int>(names.size())))];
    json args = values.args();
    // Iterations 0, 7, 14 and so on simulate a drag of a random path and the planted file, giving
    // dropped_paths something to read.
    if (i % 7 == 0) shell.drag_over({values.text(), (home / "file").string()});
    auto r = shell.invoke(on_local ? local : daemon, command, args, 10s);
    if (!r) {
      // That error text means the command outlived its 10 s limit; any other refusal is acceptable
      // as long as it carries text.
      ASSERT_NE(r.error(), "no answer in time") << command << " " << args.dump().substr(0, 200);
      EXPECT_FALSE(r.error().empty());
    }
    ASSERT_TRUE(shell.running());
    // Each window must still show its page after every call, since no command may navigate.
    ASSERT_EQ(shell.window(local)->url, local_page) << command << " " << args.dump().substr(0, 200);
    ASSERT_EQ(shell.window(daemon)->url, daemon_page) << command << " " << args.dump().substr(0, 200);
  }
  done = true;
  chooser.join();
  windows::set_browser_launcher({});
}

}  // namespace
}  // namespace quarn
