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

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/testing/fake_shell.hpp"
#include "sys/system.hpp"
#include "updater/archive.hpp"
#include "updater/rollback.hpp"
#include "updater/updates.hpp"

using namespace quarn;
using namespace quarn::updater;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == kWatchFlag) return watch_main({args.begin() + 1, args.end()});
  auto failed = take_failed_version();
  if (argc != 5) return 2;
  auto exe = sys::exe_path();
  if (!exe) return 2;
  fs::path bundle = bundle_of(*exe);
  std::ifstream plist(bundle / "Contents" / "Info.plist");
  std::stringstream text;
  text << plist.rdbuf();
  std::string version = plist_string(text.str(), "CFBundleShortVersionString").value_or("?");
  {
    std::ofstream report(argv[1], std::ios::app);
    report << "run " << version << " " << exe->string();
    if (failed) report << " failed " << *failed;
    report << "\n";
  }
  if (version != "0.1.24") {
    if (auto kept = claim_kept(bundle, version)) fs::remove_all(*kept);
    return 0;
  }
  if (failed) return 0;

  shell::testing::FakeShell shell;
  if (!shell.start(args)) return 3;
  Updates updates;
  UpdateHooks hooks;
  hooks.restart = [app = shell.app()] { app.restart(); };
  hooks.count = [](std::string_view) { return std::optional<Count>(); };
  const char* limit = std::getenv("QUARN_TEST_COME_UP_MS");
  hooks.rollback = UpdateHooks::Rollback{std::chrono::milliseconds(limit ? std::atoi(limit) : 10000), args};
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
