/*
 * Sorts a process's command line into holder, desktop application, keeper or daemon, using fixed
 * substrings and word patterns tried in that order. Combined with `ps_command_line`, this decides
 * whether a pid runs a daemon and may be stopped.
 */
#include "daemon/identity.hpp"

#include "sys/system.hpp"
#include "util/text.hpp"

namespace quarn {

CommandKind classify_command(std::string_view command_line) {
  std::string_view text = trim_space(command_line);
  if (text.empty()) return CommandKind::Other;
  for (std::string_view holder : {"quarn-holder", "corvel-holder", "hadrix-holder"}) {
    if (text.starts_with(holder)) return CommandKind::Holder;
  }
  if (text.find("holder.mjs") != std::string_view::npos) return CommandKind::Holder;
  for (std::string_view app : {"/Contents/MacOS/quarn-desktop", "/Contents/MacOS/corvel-desktop"}) {
    if (text.find(app) != std::string_view::npos) return CommandKind::Desktop;
  }
  auto ws = split_words(text);
  for (auto w : ws) {
    if (w == "--keep" || w == "--kept" || w == "--rekept") return CommandKind::Keeper;
  }
  for (size_t i = 1; i < ws.size(); ++i) {
    // Only a "start" directly after the program word counts: "/usr/local/bin/quarn start" ends
    // with "/bin/quarn" and gives Daemon.
    if (ws[i] != "start") continue;
    std::string_view before = ws[i - 1];
    auto slash = before.rfind('/');
    std::string_view last = slash == std::string_view::npos ? before : before.substr(slash + 1);
    if (last == "cli.mjs" || last == "cli.ts") return CommandKind::Daemon;
    for (std::string_view bin : {"/bin/quarn", "/bin/corvel", "/bin/hadrix"}) {
      if (before.ends_with(bin)) return CommandKind::Daemon;
    }
  }
  return CommandKind::Other;
}

bool pid_is_quarn(std::uint32_t pid) {
  if (pid <= 1) return false;
  auto line = ps_command_line(pid);
  // A failed ps run or an empty line both count as not a daemon.
  return line && classify_command(*line) == CommandKind::Daemon;
}

// The own-pid test comes first, so ps is never run for this process.
bool stoppable(std::uint32_t pid) { return pid != sys::own_pid() && pid_is_quarn(pid); }

}  // namespace quarn
