#include "sys/ps.hpp"

#include <vector>

#include "sys/process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::sys {

namespace {

constexpr const char* kPs = "/bin/ps";

// ps's standard output and whether it exited with success; nullopt when it
// cannot be started. Standard error is discarded.
std::optional<std::pair<std::string, bool>> run_ps(std::vector<std::string> args) {
  Command ps;
  ps.program = kPs;
  ps.args = std::move(args);
  ps.env_remove = {"COLUMNS"};
  ps.in = Stdio::null();
  ps.out = Stdio::piped();
  ps.err = Stdio::null();
  auto child = spawn(std::move(ps));
  if (!child) return std::nullopt;
  Fd out = std::move(child->stdout_pipe());
  std::string bytes = read_all(out.get());
  auto status = child->wait();
  return std::pair{std::move(bytes), status && status->success()};
}

}  // namespace

std::optional<std::string> ps_command_line(std::uint32_t pid) {
  auto ran = run_ps({"-ww", "-o", "command=", "-p", std::to_string(pid)});
  if (!ran) return std::nullopt;
  // The exit status only tells whether the pid exists: no line then.
  return std::string(trim_space(lossy_utf8(ran->first)));
}

std::optional<std::string> ps_all_command_lines() {
  auto ran = run_ps({"-ww", "-axo", "command="});
  if (!ran || !ran->second) return std::nullopt;
  return lossy_utf8(ran->first);
}

}  // namespace quarn::sys
