// A program that updates itself and restarts, for the restart test. It runs
// from the bundle it lies in (Quarn.app/Contents/MacOS/...), on the
// in-memory shell:
//
//   updater_restart_probe REPORT FEED CA PUBKEY
//
// Each run appends "run VERSION EXE" to REPORT (VERSION from its bundle's
// Info.plist). Version 0.1.24 then checks FEED, installs the release over
// its own bundle and asks the shell to restart; any other version ends.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/testing/fake_shell.hpp"
#include "sys/system.hpp"
#include "updater/archive.hpp"
#include "updater/updates.hpp"

using namespace quarn;
using namespace quarn::updater;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto exe = sys::exe_path();
  if (!exe) return 2;
  std::ifstream plist(bundle_of(*exe) / "Contents" / "Info.plist");
  std::stringstream text;
  text << plist.rdbuf();
  std::string version = plist_string(text.str(), "CFBundleShortVersionString").value_or("?");
  {
    std::ofstream report(argv[1], std::ios::app);
    report << "run " << version << " " << exe->string() << "\n";
  }
  if (version != "0.1.24") return 0;

  shell::testing::FakeShell shell;
  if (!shell.start({argv[1], argv[2], argv[3], argv[4]})) return 3;
  Updates updates;
  UpdateHooks hooks;
  hooks.restart = [app = shell.app()] { app.restart(); };
  hooks.count = [](std::string_view) { return std::optional<Count>(); };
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
