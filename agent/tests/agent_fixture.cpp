#include "agent_fixture.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace agent_test {

// These paths are fixed at build time by the AGENT_TEST_* macros.
fs::path agent_exe() { return AGENT_TEST_AGENT; }
fs::path child_exe() { return AGENT_TEST_CHILD; }
fs::path test_secret_key() { return AGENT_TEST_KEY; }
fs::path minisign_exe() { return AGENT_TEST_MINISIGN; }

// mkdtemp replaces the XXXXXX in place. canonical resolves any symlink on the way, so paths built
// from path_ compare equal to the resolved paths that /proc shows.
TempDir::TempDir() {
  std::string tmpl = "/tmp/qa.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

// The error_code overload keeps the destructor from throwing; a failed cleanup is ignored.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A missing or unreadable file yields an empty string, so report helpers treat an absent report as
// having no lines.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is checked after the write, so both a failed open and a failed write throw.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("can't write " + path.string());
}

// done is called before each deadline check, so it gets one last call at or after the deadline
// before false is returned.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// The environment is built in a std::map from environ plus the overrides. An override of nullopt
// removes the variable, entries without '=' are dropped, and the result is sorted by name.
Running start(const std::vector<std::string>& argv, const Env& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env.vars) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so the arguments are copied into strings that live
  // until the spawn.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC stops the pipe ends from leaking into the child past the dup2'd 1 and 2, whose
  // copies have close-on-exec cleared. Otherwise the keep tests' descriptor counts would change.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  Running r;
  // posix_spawn does no PATH search, so argv[0] must be a usable path.
  int rc = posix_spawn(&r.pid, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or finish would never see end-of-file on the pipes.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(rc));
  r.out_fd = out[0];
  r.err_fd = err[0];
  return r;
}

// waitpid with WNOHANG is retried every 10 ms. A pid of -1 takes any child, including orphans
// adopted through become_subreaper. A process that exits with 137 and one killed by SIGKILL both
// give 137.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> result;
  poll_until(
      [&] {
        int st = 0;
        pid_t got = waitpid(pid, &st, WNOHANG);
        if (got <= 0 || (pid > 0 && got != pid)) return false;
        result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit, 10ms);
  return result;
}

// Output is read until both pipes reach end-of-file or the deadline passes. A descendant that
// still holds a pipe delays end-of-file until it closes it. Only then is the process reaped; if it
// has not ended, it gets SIGKILL, the test fails and status is -1.
Finished finish(Running& r, std::chrono::milliseconds limit) {
  Finished f;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{r.out_fd, POLLIN, 0}, {r.err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A time-out, an error or an interruption just goes back to recompute the remaining time; once
    // none is left the loop breaks.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted because a closed pipe with no data left may report only that. The read
      // then returns 0, and the descriptor is closed and no longer polled.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? f.out : f.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The wait gets at least 100 ms, so a process whose pipes closed right at the deadline can still
  // be reaped.
  auto status = wait_exit(r.pid, std::max(left, std::chrono::milliseconds(100)));
  if (!status) {
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);
    ADD_FAILURE() << "process " << r.pid << " did not end in time";
  }
  f.status = status.value_or(-1);
  return f;
}

Finished run(const std::vector<std::string>& argv, const Env& env) {
  auto r = start(argv, env);
  return finish(r);
}

// Orphaned descendants are reparented to this process instead of init, which is what lets
// wait_exit(-1, ...) collect a detached keeper.
void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Each argument ends with a NUL, so every argument is pushed when its NUL is seen. For a missing
// process the file reads empty and the result is empty.
std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Returns an empty string when the link can't be read.
std::string exe_link(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

namespace {
// Fields of /proc/PID/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  // The command name may contain spaces or ')', so the last ')' is used, and the ") " after it is
  // skipped. For "12 (node) S 1 12 12 ..." the fields are S, 1, 12, 12: state, parent, group,
  // session.
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = raw.rfind(')');
  if (close_paren == std::string::npos) return {};
  std::istringstream in(raw.substr(close_paren + 2));
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}
}  // namespace

std::optional<pid_t> parent_of(pid_t pid) {
  auto f = stat_fields(pid);
  if (f.size() < 2) return std::nullopt;
  return static_cast<pid_t>(std::stol(f[1]));
}

std::optional<pid_t> session_of(pid_t pid) {
  auto f = stat_fields(pid);
  if (f.size() < 4) return std::nullopt;
  return static_cast<pid_t>(std::stol(f[3]));
}

// A missing process gives no fields. Z (zombie) and X (dead) count as not running.
bool running(pid_t pid) {
  auto f = stat_fields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// The list is sorted as strings, which matches numeric order only below descriptor 10. A missing
// process gives an empty list.
std::vector<std::string> fd_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code ec2;
    out.push_back(e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec2).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The key "voluntary_ctxt_switches:" is 24 bytes long, and stol skips the tab after it. Returns -1
// if the line is absent.
long voluntary_switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

std::vector<std::string> report_lines(const fs::path& report) {
  std::istringstream in(read_file(report));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Two line forms are read, and the first match wins. "pid 4242" yields "4242". "argv|/r/node|..."
// keeps the leading '|' and yields "|/r/node|...".
std::optional<std::string> report_value(const fs::path& report, const std::string& key) {
  for (const auto& line : report_lines(report)) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    if (line.rfind(key + "|", 0) == 0) return line.substr(key.size());
  }
  return std::nullopt;
}

// Only a whole-line match counts, so "TERM" does not match a longer line that begins with it.
bool report_has(const fs::path& report, const std::string& line) {
  for (const auto& l : report_lines(report)) {
    if (l == line) return true;
  }
  return false;
}

std::string plist_with(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key><string>dev.quarn.agent</string>\n  " +
         body + "\n</dict>\n</plist>\n";
}

// The executable ends up at dir/Quarn Agent.app/Contents/MacOS/quarn-agent, four components below
// dir. overwrite_existing lets a test rebuild the bundle in the same folder.
fs::path make_agent_bundle(const fs::path& dir, const std::string& plist_body) {
  fs::path contents = dir / "Quarn Agent.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  write_file(contents / "Info.plist", plist_with(plist_body));
  fs::path exe = contents / "MacOS" / "quarn-agent";
  fs::copy_file(agent_exe(), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms(0755));
  return exe;
}

// The trusted comment goes in with -t, and legacy adds -l. A non-zero status from minisign throws
// with its stderr.
void sign(const fs::path& key, const fs::path& file, const fs::path& sig, bool legacy,
          const std::string& trusted_comment) {
  std::vector<std::string> argv{minisign_exe().string(), "-S", "-s", key.string(), "-m", file.string(),
                                "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
}

}  // namespace agent_test
