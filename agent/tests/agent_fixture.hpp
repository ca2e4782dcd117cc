#pragma once
// Helpers for the agent's black-box tests: temporary folders, running the
// agent and reading what the kernel shows about processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test agent (built with the test key), the stand-in child, the test key
// pair and minisign.
fs::path agent_exe();
fs::path child_exe();
fs::path test_secret_key();
fs::path minisign_exe();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = 20ms);

// A started process whose standard output and error are collected.
struct Running {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

struct Env {
  std::map<std::string, std::optional<std::string>> vars;  // nullopt unsets
};

// Spawns `argv` (argv[0] is also the program path) with the test's
// environment changed by `env`, standard input from /dev/null.
Running start(const std::vector<std::string>& argv, const Env& env = {});

struct Finished {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Collects the output and waits for the process (at most `limit`).
Finished finish(Running& r, std::chrono::milliseconds limit = 20s);

Finished run(const std::vector<std::string>& argv, const Env& env = {});

// Makes the test process the reaper of orphaned descendants, so that a
// keeper whose launcher has exited can be waited for.
void become_subreaper();

// Waits for a child (or adopted orphan; -1: any) and returns its exit code or 128 +
// signal; nullopt when it did not end within `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// What /proc shows.
std::vector<std::string> cmdline(pid_t pid);
std::string exe_link(pid_t pid);
std::optional<pid_t> parent_of(pid_t pid);
std::optional<pid_t> session_of(pid_t pid);
bool running(pid_t pid);  // exists and is not a zombie
std::vector<std::string> fd_targets(pid_t pid);  // "N -> target"
long voluntary_switches(pid_t pid);

// The report of the stand-in child: lines of the file.
std::vector<std::string> report_lines(const fs::path& report);
std::optional<std::string> report_value(const fs::path& report, const std::string& key);
bool report_has(const fs::path& report, const std::string& line);

// An agent bundle "<dir>/Quarn Agent.app" with a copy of the test agent and
// an Info.plist holding `plist_body` inside its top-level dict. Returns the
// executable's path.
fs::path make_agent_bundle(const fs::path& dir, const std::string& plist_body);
std::string plist_with(const std::string& body);
inline const std::string protocol_key = "<key>QuarnKeeperProtocol</key><integer>1</integer>";

// Signs `file` with minisign into `sig` ("-l": legacy form).
void sign(const fs::path& key, const fs::path& file, const fs::path& sig, bool legacy = false,
          const std::string& trusted_comment = "quarn-agent test build");

}  // namespace agent_test
