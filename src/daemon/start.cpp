/*
 * Decides what to do about the daemon of a home, and waits for it. Every wait goes through
 * poll_home, which pings the home until a predicate on the reply holds or a deadline passes.
 * takeover checks that the home's reply can be trusted and accepts a daemon whose build and
 * canonical node match. Otherwise it picks a stoppable pid, sends SIGTERM, waits for the daemon to
 * vanish and hands over to start_until_ours. start and start_until_ours share one order: ask the
 * agent, wait 8 s, start directly only when starting() sees no start under way, then wait 15 s and
 * report start_slow.
 */
#include "daemon/start.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "daemon/home_dir.hpp"
#include "daemon/identity.hpp"
#include "adopt/home.hpp"
#include "daemon/launch.hpp"
#include "daemon/lock.hpp"
#include "daemon/rpc.hpp"
#include "daemon/trust.hpp"
#include "runtime/bundle.hpp"
#include "runtime/scripts.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/ps.hpp"
#include "sys/system.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace quarn {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(100);
// Generous limit for short-lived system tools.
constexpr unsigned kToolLimitSeconds = 10;
// How long a start through the agent is given before a direct start, and
// how long a start is then awaited.
constexpr auto kAgentStartWait = std::chrono::seconds(8);
// The 15 s here is also spelled out in start_slow's message, so changing one means changing the
// other.
constexpr auto kStartWait = std::chrono::seconds(15);
// How long a foreign daemon is given to stop after SIGTERM.
constexpr auto kForeignStopWait = std::chrono::seconds(10);

// Runs a program with its arguments for at most `seconds`; the trimmed
// standard output or a message.
Result<std::string> run_command(const std::vector<std::string>& argv, unsigned seconds) {
  sys::Command cmd;
  // argv.at(0) throws std::out_of_range on an empty vector; every caller in this file passes at
  // least the program.
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  return run_command_with_timeout(std::move(cmd), seconds);
}

// Pings `home` at once and then every 100 ms until `done` holds for a reply
// (or for no reply) or the deadline has passed.
bool poll_home(const fs::path& home, Clock::time_point deadline,
               const std::function<bool(const std::optional<PingInfo>&)>& done) {
  while (true) {
    auto round = Clock::now();
    // The predicate is tested before the deadline, so even a deadline already past still gets one
    // ping.
    if (done(ping_in(home))) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounds are timed from their start. A ping slower than 100 ms starts the next round at once,
    // and the last round pings at the deadline itself before giving up.
    std::this_thread::sleep_until(std::min(round + kPollEvery, deadline));
  }
}

// A reply without a build is never ours. A reply without a node is accepted; a reported node is
// canonicalised before it is compared with the already canonical `node`.
bool is_ours(const PingInfo& info, const std::string& build, const std::string& node) {
  if (!info.build || *info.build != build) return false;
  return !info.node || quarn::canonical(*info.node) == node;
}

// A pid above 1 whose process exists (signal 0 does not fail with ESRCH).
bool alive(std::uint32_t pid) { return pid > 1 && sys::process_exists(pid); }

void send_term(std::uint32_t pid) {
  (void)run_command({"/bin/kill", "-TERM", std::to_string(pid)}, kToolLimitSeconds);
}

}  // namespace

bool agent_running_in(std::string_view ps_output, std::string_view agent_exe) {
  while (!ps_output.empty()) {
    auto nl = ps_output.find('\n');
    std::string_view line = ps_output.substr(0, nl);
    ps_output = nl == std::string_view::npos ? std::string_view{} : ps_output.substr(nl + 1);
    // Leading blanks are dropped so that padded ps lines still compare equal to the path.
    line = trim_space_start(line);
    if (line == agent_exe) return true;
    // The path must be followed by a space. For example, "/A/quarn-agent-old x" does not count for
    // "/A/quarn-agent", but "/A/quarn-agent --keep" goes on to the first-word test.
    if (line.size() <= agent_exe.size() || !line.starts_with(agent_exe) || line[agent_exe.size()] != ' ')
      continue;
    auto words = split_words(line.substr(agent_exe.size() + 1));
    if (words.empty()) return true;
    std::string_view word = words.front();
    // Only the first word decides: "/A/quarn-agent --open --keep" counts as running,
    // "/A/quarn-agent --kept" does not.
    if (word != "--keep" && word != "--kept" && word != "--rekept") return true;
  }
  return false;
}

bool starting() {
  if (const Bundle* bundle = BUNDLE.get()) {
    if (auto app = agent_app(bundle->runtime)) {
      std::string exe = (*app / "Contents/MacOS/quarn-agent").string();
      if (auto out = sys::ps_all_command_lines(); out && agent_running_in(*out, exe)) {
        return true;
      }
    }
  }
  // A lock pid counts only while its process lives and passes pid_is_quarn, so a stale lock whose
  // pid was reused is not taken for a start.
  auto pid = home_lock_pid(home_dir());
  return pid && alive(*pid) && pid_is_quarn(*pid);
}

std::string start_slow() {
  auto pid = home_lock_pid(home_dir());
  // A live lock holder that never answered is reported as hung; without one, the generic timeout
  // message is used.
  if (pid && alive(*pid)) {
    return "A Quarn process (pid " + std::to_string(*pid) +
           ") seems hung: it holds the lock but doesn't answer. Quit it and open Quarn again.";
  }
  return "Quarn didn't start within 15 seconds. See ~/.quarn/logs/desktop-start.log.";
}

bool wait_for(const std::string& build, const std::string& node, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  return poll_home(home_dir(), deadline, [&](const std::optional<PingInfo>& info) {
    // Replies from daemons of another build or node keep the poll going rather than ending it.
    return info && info->port && is_ours(*info, build, node);
  });
}

Takeover start_until_ours(const std::string& build, const std::string& node, Takeover outcome) {
  // A failed agent start ends the attempt at once, without trying a direct start.
  if (auto s = start_via(Via::Agent); !s) return Failed{s.error()};
  if (wait_for(build, node, kAgentStartWait)) return outcome;
  // A direct start only when nothing is evidently starting, so a slow agent start is not joined by
  // a second launch.
  if (!starting()) {
    if (auto s = start_via(Via::Direct); !s) return Failed{s.error()};
  }
  if (wait_for(build, node, kStartWait)) return outcome;
  return Failed{start_slow()};
}

Takeover takeover(const std::string& build, const fs::path& node_path) {
  const std::string node = quarn::canonical(node_path);
  const fs::path home = home_dir();
  // The lock pid is read before the ping, so it can serve as the pid to stop when the reply names
  // none.
  const auto lock_pid = home_lock_pid(home);
  const auto checked = ping_checked(home);
  // An untrusted home or peer is reported with "open Quarn again" as the way to go on.
  if (!checked) return Failed{distrust_problem(checked.error(), home, "open Quarn again")};
  const auto& info = *checked;

  if (!info) {
    stop_old_agents();
    return start_until_ours(build, node, Started{});
  }
  if (is_ours(*info, build, node)) {
    // Ours but without a port yet: it is still coming up, so up to 15 s are given for the port.
    if (info->port || wait_for(build, node, kStartWait)) return Ours{};
    return Failed{start_slow()};
  }

  std::optional<std::uint32_t> pid;
  // The pid the daemon reports is preferred; the lock's pid is the fallback, and either one must
  // pass stoppable.
  if (info->pid && stoppable(*info->pid)) {
    pid = info->pid;
  } else if (lock_pid && stoppable(*lock_pid)) {
    pid = lock_pid;
  } else {
    return Failed{"Another Quarn is running and couldn't be stopped. Stop it, then open Quarn again."};
  }

  stop_old_agents();
  send_term(*pid);
  auto deadline = Clock::now() + kForeignStopWait;
  // Stopped means both that nothing answers on the socket and that the signalled process no longer
  // exists.
  bool gone = poll_home(home, deadline, [&](const std::optional<PingInfo>& reply) {
    return !reply && !sys::process_exists(*pid);
  });
  if (gone) return start_until_ours(build, node, Replaced{});
  const std::string p = std::to_string(*pid);
  return Failed{"Another Quarn (pid " + p + ") is running and couldn't be stopped. Stop it with: kill " + p +
                " (your agents keep running), then open Quarn again."};
}

Status start() {
  // The home adoption first: a user who fixed its problem only clicks Start.
  if (auto problem = adopt::home()) return fail(*problem);

  // A home that others can change is not started in: they could have
  // planted what runs (launch.json) or what answers. A missing one is made
  // private by the start.
  const fs::path home = home_dir();
  if (sys::ownership(home)) {
    if (auto why = home_distrust(home)) return fail(distrust_problem(*why, home, "click Start in Quarn"));
  }

  // The runtime is recorded as installed only when the bundle is not translocated and write_bin
  // succeeds; otherwise INSTALLED stays unset and the next start tries again.
  if (!INSTALLED.is_set()) {
    if (const Bundle* bundle = BUNDLE.get(); bundle && !bundle->translocated) {
      if (auto rt = bundled(bundle->runtime.parent_path())) {
        if (auto stable = write_bin(home_dir(), rt->first)) {
          INSTALLED.set(Installed{rt->first, *stable, rt->second});
        }
      }
    }
  }

  if (auto s = start_via(Via::Agent); !s) return s;
  // Unlike wait_for, any daemon with a port ends the wait, whatever its build.
  auto has_port = [](const std::optional<PingInfo>& info) { return info && info->port; };
  if (poll_home(home, Clock::now() + kAgentStartWait, has_port)) return {};
  if (!starting()) {
    if (auto s = start_via(Via::Direct); !s) return s;
  }
  if (poll_home(home, Clock::now() + kStartWait, has_port)) return {};
  return fail(start_slow());
}

void ensure_running() {
  spawn_thread([] {
    // start's result is dropped, so a failure here is not reported to anyone.
    if (!ping()) (void)start();
  });
}

StopOutcome stop_daemon_in(const fs::path& home, const std::function<bool(std::uint32_t)>& test,
                           const std::function<void()>& before, std::chrono::seconds limit) {
  auto info = ping_in(home);
  // Nothing answering counts as nothing to stop, even when a lock pid is alive.
  if (!info) return NothingToStop{};
  auto lock_pid = home_lock_pid(home);
  std::uint32_t pid;
  if (info->pid && test(*info->pid)) {
    pid = *info->pid;
  } else if (lock_pid && test(*lock_pid)) {
    pid = *lock_pid;
  } else {
    // Refused carries the reported pid even when that pid failed the test.
    return Refused{info->pid};
  }
  // `before` runs only once a pid has been chosen, just before the signal.
  if (before) before();
  send_term(pid);
  auto deadline = Clock::now() + limit;
  bool gone = poll_home(home, deadline, [&](const std::optional<PingInfo>& reply) {
    return !reply && !sys::process_exists(pid);
  });
  if (gone) return Stopped{pid};
  return StillRunning{pid};
}

void stop_old_agents(const QuietRunner& run) {
  const char* home = std::getenv("HOME");
  if (!home) return;
  // Only the default home had launch services.
  fs::path user_home(home);
  if (!same_path(home_dir(), user_home / ".quarn")) return;
  // The uid is the owner of the user's home folder, not the process's own uid.
  auto uid = sys::owner_uid(user_home);
  if (!uid) return;
  for (const char* label : kOldAgentLabels) {
    // For example, uid 501 gives the target "gui/501/dev.quarn.daemon".
    run({"/bin/launchctl", "bootout", "gui/" + std::to_string(*uid) + "/" + label});
  }
}

void stop_old_agents() {
  stop_old_agents([](const std::vector<std::string>& argv) { (void)run_command(argv, kToolLimitSeconds); });
}

Result<std::string> install_service() {
  // A copy with an app bundle or an installed runtime is refused, and no command is run.
  if (BUNDLE.is_set() || INSTALLED.is_set()) {
    return fail("Quarn.app starts Quarn for you: open the app, and turn on Open Quarn at login in Settings.");
  }
  auto launch = launch_command();
  if (!launch) return fail(launch.error());
  // The installer is run as node, then the optional cli script, then "service install".
  std::vector<std::string> argv{launch->node};
  if (!launch->cli.empty()) argv.push_back(launch->cli);
  argv.push_back("service");
  argv.push_back("install");
  return run_command(argv, 30);
}

}  // namespace quarn
