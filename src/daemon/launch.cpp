/*
 * Starts a daemon for the current home and runs external commands under a time limit, logging to a
 * start log that is moved aside once it grows too large. `launch_command` picks what to run from
 * the bundle, the environment or home/launch.json. `start_via` then either opens the keeper agent
 * application, waiting at most ten seconds on a detached spawner thread, or spawns the runtime
 * directly with both output streams appended to the log. Command output is read by detached
 * `capture` threads into shared buffers, so a caller can stop waiting while a lingering writer
 * keeps a pipe open. Spawned children are reaped by `spawn_detached`.
 */
#include "daemon/launch.hpp"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/home_dir.hpp"
#include "runtime/bundle.hpp"
#include "sys/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentDidntOpen = "quarn: Quarn Agent didn't open (";
constexpr const char* kStartingDirectly = "quarn: starting quarn directly, as Quarn.app's child";
// Like the system's application launcher, the agent gets this long: an exec
// from a stalled volume can hang, and the start must not.
constexpr unsigned kAgentOpenLimitSeconds = 10;

// A value that is not UTF-8 is treated as unset.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<Launch> read_launch_json(const fs::path& home) {
  auto bytes = sys::read_file(home / "launch.json");
  if (!bytes) return std::nullopt;
  return parse_launch_json(*bytes);
}

// The program must be a regular file; the script may be empty, meaning the program is its own
// entry point, and otherwise must exist.
bool usable(const Launch& l) {
  std::error_code ec;
  if (!fs::is_regular_file(l.node, ec)) return false;
  return l.cli.empty() || fs::exists(l.cli, ec);
}

// One output stream of an external command, read to its end on a thread of
// its own. The buffer is shared so the command can be left behind with it.
struct Capture {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::string bytes;
  bool done = false;
};

std::shared_ptr<Capture> capture(sys::Fd fd) {
  auto cap = std::make_shared<Capture>();
  // The thread owns the descriptor and a share of the buffer, so it can outlive a caller whose
  // `collect` gave up.
  std::thread([cap, fd = std::move(fd)] {
    char buf[4096];
    while (true) {
      auto n = sys::read_some(fd.get(), buf, sizeof buf);
      // End of file or a read error stops reading; `done` is set either way, so waiters wake.
      if (!n || *n == 0) break;
      std::lock_guard lock(cap->mutex);
      cap->bytes.append(buf, *n);
    }
    std::lock_guard lock(cap->mutex);
    cap->done = true;
    cap->done_cv.notify_all();
  }).detach();
  return cap;
}

// The stream's text once the writer has closed it. A stream still held open
// (by a grandchild that outlived the command) is waited for only until
// `deadline`; what came until then is taken. Text that is
// not UTF-8 reads as empty.
std::string collect(Capture& cap, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(cap.mutex);
  // When the deadline passes first, whatever arrived so far is used; the predicate guards against
  // spurious wake-ups.
  cap.done_cv.wait_until(lock, deadline, [&] { return cap.done; });
  // The whole buffer is dropped, not repaired, when it is not UTF-8.
  if (!valid_utf8(cap.bytes)) return {};
  return cap.bytes;
}

// The agent application's executable is spawned in a session of its own
// with both streams appended to the log, standing where the system's
// application launcher would be run, and with the same time limit.
Status open_agent(const fs::path& app, const fs::path& log) {
  auto out = open_log(log);
  if (!out) return fail(out.error());
  // A duplicate gives standard output and standard error each their own descriptor on the same
  // log.
  auto err = out->duplicate();
  if (!err) return fail(err.error());

  sys::Command cmd;
  cmd.program = app / "Contents" / "MacOS" / "quarn-agent";
  cmd.in = sys::Stdio::null();
  cmd.group = sys::Group::NewSession;
  if (const Installed* installed = INSTALLED.get()) {
    cmd.env.emplace_back("QUARN_STABLE_BIN", installed->stable_bin.string());
  }

  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Status> status;
  };
  auto outcome = std::make_shared<Outcome>();
  // The descriptors live in shared ownership with the spawner thread, so they stay open until the
  // spawn finishes even after a timed-out return.
  auto fds = std::make_shared<std::pair<sys::Fd, sys::Fd>>(std::move(*out), std::move(*err));
  cmd.out = sys::Stdio::to_fd(fds->first.get());
  cmd.err = sys::Stdio::to_fd(fds->second.get());
  // The spawn runs on its own thread, so an exec that hangs costs the caller only the bounded
  // wait.
  std::thread([outcome, fds, cmd = std::move(cmd)]() mutable {
    auto child = sys::spawn(std::move(cmd));
    Status st;
    if (child) {
      spawn_detached(std::move(*child));
    } else {
      st = fail(child.error());
    }
    std::lock_guard lock(outcome->mutex);
    outcome->status = st;
    outcome->cv.notify_all();
  }).detach();

  std::unique_lock lock(outcome->mutex);
  // On timeout the detached thread keeps running and later stores into `outcome`, which it
  // co-owns.
  if (!outcome->cv.wait_for(lock, std::chrono::seconds(kAgentOpenLimitSeconds), [&] { return outcome->status.has_value(); })) {
    return fail("timed out after " + std::to_string(kAgentOpenLimitSeconds) + " s");
  }
  return *outcome->status;
}

}  // namespace

fs::path start_log_in(const fs::path& home) { return home / "logs" / "desktop-start.log"; }

Status make_log_dir(const fs::path& home) {
  // The home is made before "logs"; the first failure is returned.
  if (auto made = sys::make_private_dir(home); !made) return made;
  return sys::make_private_dir(home / "logs");
}

std::optional<Launch> parse_launch_json(std::string_view bytes) {
  auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    auto node = json.find("node");
    auto cli = json.find("cli");
    // Both members must be strings; other members are ignored.
    if (node == json.end() || cli == json.end() || !node->is_string() || !cli->is_string()) {
      return std::nullopt;
    }
    return Launch{node->get<std::string>(), cli->get<std::string>()};
  }
  // The array form needs exactly two strings, node first.
  if (json.is_array() && json.size() == 2 && json[0].is_string() && json[1].is_string()) {
    return Launch{json[0].get<std::string>(), json[1].get<std::string>()};
  }
  return std::nullopt;
}

Result<Launch> launch_command() {
  if (const Bundle* bundle = BUNDLE.get()) {
    // A translocated bundle refuses to start anything.
    if (bundle->translocated) return fail("Move Quarn to Applications and open it again.");
    if (const Installed* installed = INSTALLED.get()) {
      std::error_code ec;
      // An installed stable command script is preferred; its `Launch` has an empty script, so it
      // is run directly.
      if (fs::is_regular_file(installed->stable_bin, ec)) {
        return Launch{installed->stable_bin.string(), ""};
      }
    }
    return Launch{(bundle->runtime / "node").string(), (bundle->runtime / "quarn" / "cli.mjs").string()};
  }
  auto node = env_utf8("QUARN_NODE");
  auto cli = env_utf8("QUARN_CLI");
  if (node && cli) {
    Launch l{*node, *cli};
    // Both variables must be set and usable; otherwise launch.json is tried.
    if (usable(l)) return l;
  }
  if (auto l = read_launch_json(home_dir()); l && usable(*l)) return *l;
  return fail("Quarn doesn't know where `quarn` is installed yet. Run `quarn start` in a terminal once.");
}

Status start_via(Via via) {
  auto launch = launch_command();
  if (!launch) return fail(launch.error());

  fs::path home = home_dir();
  if (auto made = make_log_dir(home); !made) return made;
  fs::path log = start_log_in(home);

  std::optional<fs::path> app;
  const Bundle* bundle = BUNDLE.get();
  // The agent path exists only for a bundle that is not translocated.
  if (bundle && !bundle->translocated) app = agent_app(bundle->runtime);

  if (app && via == Via::Agent) {
    auto created = open_log(log);
    // A log that cannot be opened is noted, which needs the same log, and the start still reports
    // success.
    if (!created) {
      note(log, kAgentDidntOpen + created.error() + ")");
      return {};
    }
    // Opening once rotates an oversized log and creates it with its mode before the agent appends
    // to it; the descriptor is then closed.
    created->reset();
    clear_quarantine(*app);
    // A failed agent start is only noted: no direct start follows, and success is still returned.
    if (auto opened = open_agent(*app, log); !opened) {
      note(log, kAgentDidntOpen + opened.error() + ")");
    }
    return {};
  }

  // The note is written only when the agent was available but Direct was chosen.
  if (app) note(log, kStartingDirectly);
  sys::Command cmd;
  cmd.program = launch->node;
  // With an empty script, "start" goes straight to the program.
  if (!launch->cli.empty()) cmd.args.push_back(launch->cli);
  cmd.args.push_back("start");
  auto out = open_log(log);
  if (!out) return fail(out.error());
  auto err = out->duplicate();
  if (!err) return fail(err.error());
  cmd.in = sys::Stdio::null();
  cmd.out = sys::Stdio::to_fd(out->get());
  cmd.err = sys::Stdio::to_fd(err->get());
  // Working directory "/" and a new process group keep the daemon off the caller's directory and
  // out of the caller's group.
  cmd.cwd = "/";
  cmd.group = sys::Group::NewGroup;
  auto child = sys::spawn(std::move(cmd));
  if (!child) return fail(child.error());
  spawn_detached(std::move(*child));
  return {};
}

Result<std::string> run_command_with_timeout(sys::Command command, unsigned seconds) {
  command.in = sys::Stdio::null();
  command.out = sys::Stdio::piped();
  command.err = sys::Stdio::piped();
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::seconds(seconds);
  auto child = sys::spawn(std::move(command));
  if (!child) return fail(child.error());
  auto out = capture(std::move(child->stdout_pipe()));
  auto err = capture(std::move(child->stderr_pipe()));

  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waits in slices of at most 50 ms; an empty inner result means the child still runs.
    auto status = child->wait_for(std::min(left, std::chrono::milliseconds(50)));
    if (!status) return fail(status.error());
    if (!*status) continue;

    // Output still in the pipes drains quickly once the child is gone; a
    // little grace past the limit keeps it from being cut short.
    auto readers_deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::string stdout_text(trim_space(collect(*out, readers_deadline)));
    std::string stderr_text(trim_space(collect(*err, readers_deadline)));
    const sys::ExitStatus& st = **status;
    // Success returns standard output even when standard error has text.
    if (st.success()) return stdout_text;
    // On failure the first non-empty of standard error and standard output becomes the message,
    // then the exit code, then the signal text.
    if (!stderr_text.empty()) return fail(stderr_text);
    if (!stdout_text.empty()) return fail(stdout_text);
    if (st.code) return fail("exit status " + std::to_string(*st.code));
    return fail("terminated by a signal");
  }
  (void)child->kill(SIGKILL);
  (void)child->wait();
  return fail("timed out after " + std::to_string(seconds) + " s");
}

void clear_quarantine(const fs::path& path) {
  sys::walk_tree(path, [](const fs::path& p) { sys::remove_quarantine(p); });
}

Result<sys::Fd> open_log(const fs::path& path) {
  // A log of 1048577 bytes is renamed to the same name plus ".1", replacing an earlier one; a
  // failed rename is ignored and appending goes on to the same file.
  if (auto size = sys::file_size(path); size && *size > kLogRotateBytes) {
    fs::path old = path;
    old += ".1";
    std::error_code ec;
    fs::rename(path, old, ec);
  }
  return sys::open_append_private(path);
}

void note(const fs::path& path, std::string_view text) {
  auto fd = open_log(path);
  if (!fd) return;
  std::string line(text);
  // Each note ends with a line feed, so notes stay one per line.
  line.push_back('\n');
  (void)sys::write_all(fd->get(), line);
}

void log_start(std::string_view text) {
  fs::path home = home_dir();
  // A home or "logs" folder that cannot be made means no note is written.
  if (!make_log_dir(home)) return;
  note(start_log_in(home), text);
}

void spawn_detached(sys::Child child) { sys::reap_detached(std::move(child)); }

}  // namespace quarn
