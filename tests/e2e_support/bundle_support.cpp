/*
 * Supports end-to-end tests that run the bundled runtime. It reports the bundle's build, reads a
 * process's parent from /proc, and starts the daemon from a folder of links so that it reports
 * another build. It also ends whatever a test left running. Stopping first targets whoever holds
 * the home's lock and then explicit pids, while the /proc sweep matches by command line, working
 * folder or HOME.
 */
#include "e2e_support/bundle_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "daemon/home.hpp"
#include "runtime.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {

using namespace std::chrono_literals;

// Yields the build only when `bundled` found one and the runtime also has an agent app and the
// daemon's control.mjs.
std::optional<std::string> bundled_build(const fs::path& runtime) {
  auto found = bundled(runtime.parent_path());
  if (!found || !agent_app(runtime) || !fs::exists(runtime / "quarn/lib/control.mjs")) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  // The process may end while its stat is read: the read then fails
  // (ESRCH), which the stream reports by throwing.
  std::string stat;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    stat.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A stat line reads "pid (comm) state ppid ...", and comm may itself hold spaces or ')', so
  // parsing starts after the last ')'. For "42 (a b) S 7 ..." the +2 skips ") " and leaves "S 7
  // ...", giving 7. A line that fails to parse yields 0.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  std::uint32_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

fs::path agent_program(const fs::path& runtime) {
  // Dereferences agent_app's result unchecked, so the runtime must already have an agent, as a
  // value from bundled_build assures.
  return *agent_app(runtime) / "Contents/MacOS/quarn-agent";
}

Result<std::uint32_t> start_old_build(const fs::path& runtime, const fs::path& old,
                                      std::vector<std::pair<std::string, std::string>> env) {
  // `old` must not yet hold these links, since create_symlink throws when its target name exists.
  // Only BUILD differs from the runtime.
  fs::create_directories(old);
  fs::create_symlink(runtime / "node", old / "node");
  fs::create_symlink(runtime / "quarn", old / "quarn");
  write_file(old / "BUILD", "0.0.1+old\n");
  sys::Command cmd;
  cmd.program = old / "node";
  cmd.args = {(old / "quarn/cli.mjs").string(), "start"};
  cmd.env = std::move(env);
  cmd.cwd = "/";
  cmd.in = sys::Stdio::null();
  cmd.out = sys::Stdio::null();
  cmd.err = sys::Stdio::null();
  cmd.group = sys::Group::NewGroup;
  auto child = sys::spawn(std::move(cmd));
  if (!child) return std::unexpected(child.error());
  auto pid = static_cast<std::uint32_t>(child->pid());
  // The pid is read before the child is moved into reap_detached.
  sys::reap_detached(std::move(*child));
  return pid;
}

void stop_daemons(const fs::path& home, const std::vector<std::uint32_t>& others) {
  // The second round ends a daemon that took the lock after the first one went. Each round waits
  // up to 10s.
  for (int round = 0; round < 2; ++round) {
    if (auto pid = home_lock_pid(home)) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
      poll_until([&] { return !sys::process_exists(*pid); }, 10s);
    }
  }
  for (auto pid : others) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    poll_until([&] { return !sys::process_exists(pid); }, 10s);
  }
}

void end_processes_on(const fs::path& dir) {
  // Round 0 sends SIGTERM to every match. Round 1 rescans and sends SIGKILL to whatever still
  // matches.
  for (int round = 0; round < 2; ++round) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename();
      // Only all-digit entries are processes, and the test's own process is skipped so it never
      // signals itself.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(name) == ::getpid()) continue;
      std::string cmd = read_file(e.path() / "cmdline");
      std::error_code ec2;
      std::string cwd = fs::read_symlink(e.path() / "cwd", ec2).string();
      // An agent started for the test's home runs in the test's working
      // folder with nothing of the home on its command line: its environment
      // names the home.
      std::string env = read_file(e.path() / "environ");
      bool for_home = env.find("HOME=" + dir.string()) != std::string::npos;
      if (cmd.find(dir.string()) != std::string::npos || cwd.starts_with(dir.string()) || for_home)
        found.push_back(std::stoi(name));
    }
    for (pid_t p : found) ::kill(p, round == 0 ? SIGTERM : SIGKILL);
    // A process counts as gone once kill(p, 0) fails or its stat shows state Z, which means it has
    // exited but is not yet reaped. Waits at most 5s per round.
    poll_until([&] {
      for (pid_t p : found)
        if (::kill(p, 0) == 0 && read_file("/proc/" + std::to_string(p) + "/stat").find(") Z") == std::string::npos)
          return false;
      return true;
    }, 5s);
  }
}

}  // namespace quarn::testing
