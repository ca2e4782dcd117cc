#include "harness.hpp"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "daemon/rpc.hpp"
#include "runtime.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {

void TestRuntime::configure(const nlohmann::json& config) const {
  write_file(dir / "testd.json", config.dump());
}

TestRuntime make_runtime(const fs::path& dir, const std::string& build, const nlohmann::json& config) {
  TestRuntime rt{dir};
  fs::create_directories(dir / "quarn");
  write_file(dir / "BUILD", build + "\n");
  write_file(rt.cli(), "// the test daemon ignores its script\n");
  fs::copy_file(QUARN_TESTD, rt.node(), fs::copy_options::overwrite_existing);
  fs::permissions(rt.node(), fs::perms::owner_all, fs::perm_options::replace);
  rt.configure(config);
  return rt;
}

std::vector<std::string> events(const fs::path& home) {
  std::vector<std::string> out;
  std::istringstream in(read_file(home / "testd.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int count_events(const fs::path& home, const std::string& what) {
  int n = 0;
  for (const auto& line : events(home)) n += line.starts_with(what + " ");
  return n;
}

int count_events(const fs::path& home, const std::string& what, pid_t pid) {
  int n = 0;
  for (const auto& line : events(home)) n += line == what + " " + std::to_string(pid);
  return n;
}

DaemonTest::DaemonTest() {
  user_home_ = tmp_ / "u";
  home_ = tmp_ / "h";
  fs::create_directories(user_home_);
  fs::create_directories(home_);
  home_env_.emplace("HOME", user_home_.string());
  quarn_home_env_.emplace("QUARN_HOME", home_.string());
  node_env_.emplace("QUARN_NODE", std::nullopt);
  cli_env_.emplace("QUARN_CLI", std::nullopt);
  BUNDLE.reset_for_tests();
  INSTALLED.reset_for_tests();
}

namespace {

// Children of this process whose command line names `dir`: the daemons and
// agents a test launched, also one that was spawned but has not yet run
// far enough to record its pid.
std::vector<std::uint32_t> children_under(const fs::path& dir) {
  std::vector<std::uint32_t> out;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent pid is the fourth field of "stat", after the parenthesised
    // command name (which may itself hold spaces).
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid != me) continue;
    if (read_file(entry.path() / "cmdline").find(dir.string()) == std::string::npos) continue;
    out.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return out;
}

}  // namespace

DaemonTest::~DaemonTest() {
  // Every daemon a test started is killed and gone before the next test:
  // those that recorded themselves in the home, and any launched child still
  // on its way there.
  std::vector<std::uint32_t> pids = children_under(tmp_.path());
  std::istringstream in(read_file(home_ / "testd.pids"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) pids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
  }
  for (auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (auto pid : pids) {
    poll_until([&] { return !sys::process_exists(pid); }, std::chrono::seconds(10));
  }
  BUNDLE.reset_for_tests();
  INSTALLED.reset_for_tests();
}

pid_t DaemonTest::run_daemon(const TestRuntime& runtime) {
  sys::Command cmd;
  cmd.program = runtime.node();
  cmd.args = {runtime.cli().string(), "start"};
  cmd.cwd = "/";
  cmd.in = sys::Stdio::null();
  cmd.group = sys::Group::NewGroup;
  auto child = sys::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << "cannot start the test daemon: " << child.error();
    return 0;
  }
  pid_t pid = child->pid();
  sys::reap_detached(std::move(*child));
  return pid;
}

bool DaemonTest::wait_answering() {
  return poll_until([&] { return ping_in(home_).has_value(); }, std::chrono::seconds(10));
}

std::optional<std::string> DaemonTest::answering_build() {
  auto info = ping_in(home_);
  if (!info) return std::nullopt;
  return info->build.value_or("");
}

}  // namespace quarn::testing
