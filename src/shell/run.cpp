// run: the event loop, the set-up handler and a restart once the loop has
// ended; end_process.
#include "shell/core.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "sys/system.hpp"
#include "util/check.hpp"

namespace quarn::shell {

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

int run(const App& app, RunEventHandler on_run_event) {
  auto core = app.core_ptr();
  // The executable's path as the loop starts. An update exchanges a new
  // bundle in at this path while the loop runs; the kernel's name for the
  // running image then points into the old tree, which is gone by the time
  // of the restart.
  auto start_exe = sys::exe_path();
  core->on_run_event_handler = std::move(on_run_event);
  (void)core->backend->post([core] {
    if (!core->setup) return;
    auto st = core->setup(core->handle());
    if (!st) fatal("Failed to setup app: " + st.error());
  });
  core->backend->run_loop();
  core->loop_ended = true;
  if (core->restart) {
    std::vector<char*> argv;
    static std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (auto& a : core->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (start_exe) ::execv(start_exe->c_str(), argv.data());
  }
  return core->exit_code;
}

}  // namespace quarn::shell
