#include "updater/rollback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "sys/files.hpp"
#include "sys/holders.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "updater/engine.hpp"
#include "updater/semver.hpp"
#include "util/json_fields.hpp"

namespace quarn::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRecord = "kept.json";
// A kept sibling older than this has outlived any watcher.
constexpr auto kStaleAfter = std::chrono::minutes(10);

void say(const std::string& text) {
  std::fprintf(stderr, "quarn update: %s\n", text.c_str());
  std::fflush(stderr);
}

// Puts the previous bundle, kept in `claimed`, back at `bundle` and becomes
// its program. Returns only on failure.
int put_back(const fs::path& bundle, const fs::path& claimed, const Kept& kept, const std::vector<std::string>& args) {
  if (auto st = sys::exchange(claimed / bundle.filename(), bundle); !st) {
    // The failed version stays; the kept one waits where a later start of
    // it (or the stale clean-up) finds it.
    std::error_code ec;
    fs::rename(claimed, kept_path(bundle), ec);
    say("could not put Quarn " + kept.from + " back: " + st.error());
    return 1;
  }
  (void)sys::sync_file_system(bundle);
  std::error_code ec;
  fs::remove_all(claimed, ec);

  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::setenv(kFailedVariable, kept.to.c_str(), 1);
  fs::path program = bundle / kept.exe;
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  say("could not start Quarn " + kept.from + ": " + sys::error_text(errno));
  return 1;
}

}  // namespace

fs::path kept_path(const fs::path& bundle) {
  return bundle.parent_path() / ("." + bundle.filename().string() + ".rollback");
}

std::optional<Kept> read_kept(const fs::path& holder) {
  auto text = sys::read_file(holder / kRecord);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto from = string_field(j, "from"), to = string_field(j, "to"), exe = string_field(j, "exe");
  if (!from || !to || !exe) return std::nullopt;
  // The program lies inside the bundle.
  fs::path rel = fs::path(*exe).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  return Kept{*from, *to, rel};
}

Status keep_previous(const fs::path& tree, const fs::path& bundle, const Kept& kept) {
  nlohmann::json record = {{"from", without_v(kept.from)}, {"to", without_v(kept.to)}, {"exe", kept.exe.string()}};
  if (auto st = sys::write_file_mode(tree / kRecord, record.dump(), 0600); !st) return st;
  fs::path holder = kept_path(bundle);
  std::error_code ec;
  fs::remove_all(holder, ec);  // an earlier update's, whose watcher is long gone
  fs::rename(tree, holder, ec);
  if (ec) return fail("could not keep the previous bundle: " + ec.message());
  return {};
}

Status start_watch(const fs::path& bundle, std::chrono::milliseconds limit, const std::vector<std::string>& args,
                   const fs::path& instance_lock) {
  fs::path holder = kept_path(bundle);
  auto kept = read_kept(holder);
  if (!kept) return fail("no previous bundle is kept");
  auto self = sys::open_pidfd(::getpid());
  if (!self) return fail("cannot follow this process: " + self.error());
  sys::Command c;
  c.program = holder / bundle.filename() / kept->exe;
  c.args = {kWatchFlag, bundle.string(), std::to_string(limit.count()), instance_lock.string(), "--"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.in = sys::Stdio::to_fd(self->get());
  c.group = sys::Group::NewSession;
  auto child = sys::spawn(std::move(c));
  if (!child) return fail(child.error());
  auto status = child->wait();
  if (!status) return fail(status.error());
  if (!status->success()) return fail("the watcher did not start");
  return {};
}

std::optional<fs::path> claim_kept(const fs::path& bundle, const std::string& version) {
  fs::path holder = kept_path(bundle);
  std::error_code ec;
  auto changed = fs::last_write_time(holder, ec);
  if (ec) return std::nullopt;
  auto kept = read_kept(holder);
  bool mine = kept && same_version(kept->to, version);
  bool stale = fs::file_time_type::clock::now() - changed > kStaleAfter;
  if (!mine && !stale) return std::nullopt;
  fs::path claimed = temp_name(bundle.parent_path(), bundle, "update");
  fs::rename(holder, claimed, ec);
  if (ec) return std::nullopt;  // its watcher took it first
  return claimed;
}

int watch_main(const std::vector<std::string>& args) {
  // BUNDLE LIMIT_MS LOCK [-- ARGS...], the followed process on standard input.
  if (args.size() < 3 || !sys::is_pidfd(0)) return 2;
  fs::path bundle = args[0];
  std::chrono::milliseconds limit;
  try {
    limit = std::chrono::milliseconds(std::stoll(args[1]));
  } catch (...) {
    return 2;
  }
  fs::path lock = args[2];
  std::vector<std::string> relaunch;
  if (args.size() > 3 && args[3] == "--") relaunch.assign(args.begin() + 4, args.end());
  fs::path holder = kept_path(bundle);
  auto kept = read_kept(holder);
  if (!kept) return 2;

  // The starter waits for this process only: the watcher goes on in a child
  // that init adopts.
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) ::_exit(0);

  // The new version may run in a process other than the one followed: the
  // restarted process hands over to an instance of the new version started
  // while it was being replaced, and ends. Putting the previous bundle back
  // then would pull the bundle from under that instance.
  fs::path program = bundle / kept->exe;
  auto runs_elsewhere = [&] {
    return !sys::processes_running(program).empty() || (!lock.empty() && sys::lock_held(lock));
  };

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  std::error_code ec;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto step = std::clamp(left, 0ms, 200ms);
    if (!ended) {
      ended = sys::pidfd_ended(0, step);
    } else {
      std::this_thread::sleep_for(step);
    }
    if (!fs::exists(holder, ec)) return 0;  // the new version came up and took it
    if (ended && !runs_elsewhere()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }

  fs::path claimed = temp_name(bundle.parent_path(), bundle, "update");
  fs::rename(holder, claimed, ec);
  if (ec) return 0;  // it came up at the last moment
  if (!sys::pidfd_ended(0, 0ms)) {
    say("Quarn " + kept->to + " did not come up within " + std::to_string(limit.count()) + " ms; ending it");
    (void)sys::pidfd_kill(0, SIGKILL);
    if (!sys::pidfd_ended(0, 10s)) {
      fs::rename(claimed, holder, ec);
      say("Quarn " + kept->to + " does not end; leaving it");
      return 1;
    }
  }
  if (runs_elsewhere()) {
    // Left where a later start of the new version takes it (or, once stale,
    // any start does).
    fs::rename(claimed, holder, ec);
    say("Quarn " + kept->to + " runs in another process; leaving Quarn " + kept->from + " kept beside it");
    return 0;
  }
  say("Quarn " + kept->to + " did not come up; putting Quarn " + kept->from + " back");
  return put_back(bundle, claimed, *kept, relaunch);
}

std::optional<std::string> take_failed_version() {
  const char* v = std::getenv(kFailedVariable);
  if (!v) return std::nullopt;
  std::string version = v;
  ::unsetenv(kFailedVariable);
  if (version.empty()) return std::nullopt;
  return version;
}

std::string failed_update_body(const std::string& failed, const std::string& current) {
  return "Quarn " + failed + " didn't start, so Quarn " + current + " was put back.";
}

}  // namespace quarn::updater
