// A program that updates itself and restarts, for the restart tests. It runs
// from the bundle it lies in (Quarn.app/Contents/MacOS/...), on the
// in-memory shell:
//
//   updater_restart_probe REPORT FEED CA PUBKEY
//
// Each run appends "run VERSION EXE" to REPORT (VERSION from its bundle's
// Info.plist), with " failed FAILED" when it is the previous version put
// back after FAILED did not come up. Version 0.1.24 then checks FEED,
// installs the release over its own bundle, keeping the previous one with a
// watcher (QUARN_TEST_COME_UP_MS: the new version's time to come up), and
// asks the shell to restart; any other version comes up (takes the kept
// bundle) and ends. Run with the watcher's flag, it is the watcher.
//
// For the cases around the restart:
//   QUARN_TEST_LOCK         the single-instance lock file the watcher looks at
//   QUARN_TEST_HAND_OVER    the restarted version hands over to another
//                           instance of itself (started from the bundle,
//                           QUARN_TEST_OTHER set) and ends without taking
//                           the kept bundle; the other instance starts
//                           slowly (2 s), reports " other" and takes it
//   QUARN_TEST_NO_CLAIM     the restarted version ends without taking it
//   QUARN_TEST_LEFT_CHILD   0.1.24 leaves a child that ends at the exec of the
//                           restart; the new version reports "child reaped"
//                           once it is reaped, or "child left unreaped"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/testing/fake_shell.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "updater/archive.hpp"
#include "updater/rollback.hpp"
#include "updater/updates.hpp"

using namespace quarn;
using namespace quarn::updater;
namespace fs = std::filesystem;

namespace {

bool env(const char* name) { return std::getenv(name) != nullptr; }

// Whether `pid` is gone (reaped), within 10 s.
bool reaped(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == kWatchFlag) return watch_main({args.begin() + 1, args.end()});
  auto failed = take_failed_version();
  std::size_t inherited = sys::reap_inherited_children();
  if (argc != 5) return 2;
  auto exe = sys::exe_path();
  if (!exe) return 2;
  fs::path bundle = bundle_of(*exe);
  std::ifstream plist(bundle / "Contents" / "Info.plist");
  std::stringstream text;
  text << plist.rdbuf();
  std::string version = plist_string(text.str(), "CFBundleShortVersionString").value_or("?");
  bool other = env("QUARN_TEST_OTHER");
  if (other) std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::ofstream report(argv[1], std::ios::app);
    report << "run " << version << " " << exe->string();
    if (failed) report << " failed " << *failed;
    if (other) report << " other";
    report << "\n";
  }
  if (const char* child = std::getenv("QUARN_TEST_CHILD_PID"); child && version != "0.1.24") {
    bool gone = inherited > 0 && reaped(static_cast<pid_t>(std::atoi(child)));
    std::ofstream(argv[1], std::ios::app) << (gone ? "child reaped\n" : "child left unreaped\n");
  }
  if (version != "0.1.24") {
    if (!other && env("QUARN_TEST_HAND_OVER")) {
      sys::Command c;
      c.program = *exe;
      c.args = args;
      c.env = {{"QUARN_TEST_OTHER", "1"}};
      c.in = sys::Stdio::null();
      c.group = sys::Group::NewSession;
      auto started = sys::spawn(std::move(c));
      if (started) sys::reap_detached(std::move(*started));
      return 0;
    }
    if (!other && env("QUARN_TEST_NO_CLAIM")) return 0;
    if (auto kept = claim_kept(bundle, version)) fs::remove_all(*kept);
    return 0;
  }
  if (failed || other) return 0;

  // A child whose reaper is a thread of this run: it ends when the restart's
  // exec closes the pipe it reads.
  if (env("QUARN_TEST_LEFT_CHILD")) {
    sys::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "read x"};
    c.in = sys::Stdio::piped();
    auto child = sys::spawn(std::move(c));
    if (!child) return 7;
    ::setenv("QUARN_TEST_CHILD_PID", std::to_string(child->pid()).c_str(), 1);
    sys::reap_detached(std::move(*child));
  }

  shell::testing::FakeShell shell;
  if (!shell.start(args)) return 3;
  Updates updates;
  UpdateHooks hooks;
  hooks.restart = [app = shell.app()] { app.restart(); };
  hooks.count = [](std::string_view) { return std::optional<Count>(); };
  const char* limit = std::getenv("QUARN_TEST_COME_UP_MS");
  const char* lock = std::getenv("QUARN_TEST_LOCK");
  hooks.rollback =
      UpdateHooks::Rollback{std::chrono::milliseconds(limit ? std::atoi(limit) : 10000), args, lock ? lock : ""};
  EngineOptions o;
  o.current_version = "0.1.24";
  o.http.ca_file = argv[3];
  o.pubkey = argv[4];
  UpdateService service(updates, hooks, o, argv[2]);
  auto found = service.check(false);
  if (!found || !*found) {
    std::ofstream(argv[1], std::ios::app) << "check failed: " << (found ? "none" : found.error()) << "\n";
    return 4;
  }
  auto st = service.install();
  if (!st) {
    std::ofstream(argv[1], std::ios::app) << "install failed: " << st.error() << "\n";
    return 5;
  }
  shell.wait_exit(std::chrono::seconds(10));
  std::ofstream(argv[1], std::ios::app) << "no restart\n";
  return 6;
}
