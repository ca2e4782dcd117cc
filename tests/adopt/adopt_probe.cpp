// Runs launch-time adoption steps in a process of its own, for the tests in
// this folder that need a process to die half way or two processes to race.
//
//   quarn_adopt_probe home              `home` with PLACE from ADOPT_PLACE
//                                       ("apps", "elsewhere", "unplaced";
//                                       anything else: `locate`)
//   quarn_adopt_probe copy SRC DST      `copy_into_place`
//   quarn_adopt_probe wait-parent FILE  `wait_for_parent`; appends the
//                                       milliseconds it took to FILE
//   ADOPT_MODE=launch <probe> ARGS...   `at_launch` ("dev.quarn.desktop"),
//                                       as `main` runs it (the tests copy the
//                                       probe into bundles for this)
//
// ADOPT_KILL_AT="<Op>:<n>" ends the process with SIGKILL just before the
// n-th file operation <Op> (Rename, Symlink, WriteFile, CopyFile, ...).
// ADOPT_HOLD_AT="<Op>:<n>" stops there instead, writing "held" to the file
// named by ADOPT_HOLD_FILE and waiting for SIGUSR1.
// The outcome goes to standard output, or for the launch mode as one line
// appended to the file named by ADOPT_PROBE_OUT:
// "<executable>|<handed-over or problem or ok>|<arguments>".
// In the launch mode, a run that was not handed over also appends to the
// file named by ADOPT_REPORT_OUT (when set) "two-copies <this> <other>" when
// it found two copies, and, with ADOPT_REPORT_PARENT set, "parent gone" or
// "parent alive" once `wait_for_parent` returns; it then ends with the code
// in ADOPT_EXIT (default 0), as a copy that cannot open a display does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adopt/home.hpp"
#include "adopt/launch.hpp"
#include "adopt/relocate.hpp"
#include "adopt/web_data.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"

using namespace quarn;

namespace {

const char* op_name(sys::FsOp op) {
  switch (op) {
    case sys::FsOp::Lock: return "Lock";
    case sys::FsOp::Rename: return "Rename";
    case sys::FsOp::Symlink: return "Symlink";
    case sys::FsOp::WriteFile: return "WriteFile";
    case sys::FsOp::ReplaceFile: return "ReplaceFile";
    case sys::FsOp::RemoveFile: return "RemoveFile";
    case sys::FsOp::MakeDir: return "MakeDir";
    case sys::FsOp::CopyFile: return "CopyFile";
  }
  return "?";
}

struct Trap {
  std::string op;
  int nth = 0;
};

std::optional<Trap> trap_from(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  std::string s(v);
  auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Trap{s.substr(0, colon), std::atoi(s.c_str() + colon + 1)};
}

void install_traps() {
  auto kill_at = trap_from("ADOPT_KILL_AT");
  auto hold_at = trap_from("ADOPT_HOLD_AT");
  if (!kill_at && !hold_at) return;
  auto counts = std::make_shared<std::vector<int>>(16, 0);
  sys::set_fs_fault_hook([=](sys::FsOp op, const std::filesystem::path&) -> std::optional<int> {
    int n = ++(*counts)[static_cast<size_t>(op)];
    if (kill_at && kill_at->op == op_name(op) && kill_at->nth == n) ::raise(SIGKILL);
    if (hold_at && hold_at->op == op_name(op) && hold_at->nth == n) {
      if (const char* f = std::getenv("ADOPT_HOLD_FILE")) {
        int fd = ::open(f, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "held\n", 5);
          ::close(fd);
        }
      }
      ::pause();
    }
    return std::nullopt;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // SIGUSR1 ends a hold (see ADOPT_HOLD_AT).
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &sa, nullptr);
  install_traps();
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* mode = std::getenv("ADOPT_MODE");
  if (mode && std::strcmp(mode, "launch") == 0) {
    auto outcome = adopt::at_launch("dev.quarn.desktop", args);
    std::string line = sys::exe_path().value_or("?").string() + "|";
    line += outcome.handed_over ? "handed-over" : outcome.home_problem ? "problem " + *outcome.home_problem : "ok";
    line += "|";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    line += "\n";
    if (const char* out = std::getenv("ADOPT_PROBE_OUT")) (void)sys::append_whole(out, line);
    if (outcome.handed_over) return 0;
    if (const char* report = std::getenv("ADOPT_REPORT_OUT")) {
      if (const auto* pair = adopt::TWO_COPIES.get()) {
        (void)sys::append_whole(report, "two-copies " + pair->first.string() + " " + pair->second.string() + "\n");
      }
      if (std::getenv("ADOPT_REPORT_PARENT")) {
        (void)sys::append_whole(report, adopt::wait_for_parent() ? "parent gone\n" : "parent alive\n");
      }
    }
    const char* code = std::getenv("ADOPT_EXIT");
    return code ? std::atoi(code) : 0;
  }
  if (args.size() >= 1 && args[0] == "home") {
    std::string place = std::getenv("ADOPT_PLACE") ? std::getenv("ADOPT_PLACE") : "";
    if (place == "apps") {
      adopt::PLACE.set(adopt::Place::InApplications);
    } else if (place == "elsewhere") {
      adopt::PLACE.set(adopt::Place::Elsewhere);
    } else if (place == "unplaced") {
      adopt::PLACE.set(adopt::Place::Unplaced);
    } else {
      adopt::locate();
    }
    auto problem = adopt::home();
    std::printf("%s\n", problem ? ("problem " + *problem).c_str() : "ok");
    return 0;
  }
  if (args.size() == 2 && args[0] == "wait-parent") {
    auto start = std::chrono::steady_clock::now();
    adopt::wait_for_parent();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    (void)sys::append_whole(args[1], std::to_string(ms) + "\n");
    return 0;
  }
  if (args.size() == 3 && args[0] == "copy") {
    auto done = adopt::copy_into_place(args[1], args[2]);
    std::printf("%s\n", done ? "ok" : ("error " + done.error()).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: quarn_adopt_probe home | copy SRC DST (or ADOPT_MODE=launch)\n");
  return 2;
}
