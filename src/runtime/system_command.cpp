/*
 * Installs the system-wide link to the home's command with administrator rights. It takes the
 * stable path from INSTALLED and builds an osascript or pkexec argv around one mkdir-and-ln shell
 * command. A spawned thread runs that argv through the injected runner and posts the outcome,
 * staying silent when the user cancels.
 */
#include "runtime/system_command.hpp"

#include <cerrno>

#include "runtime/bundle.hpp"
#include "runtime/scripts.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCouldNotInstall = "Couldn't install the quarn command";

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

// Only `stable` is quoted, and ln runs only if mkdir succeeds.
std::string shell_command(const fs::path& stable, std::string_view ln_flags) {
  std::string cmd = "mkdir -p /usr/local/bin && ln ";
  cmd += ln_flags;
  cmd += ' ';
  cmd += sh_quote(stable.native());
  cmd += ' ';
  cmd += kSystemCommand;
  return cmd;
}

}  // namespace

std::string install_command_script(const fs::path& stable) {
  std::string escaped;
  // Backslashes and double quotes are escaped for the AppleScript string literal; sh_quote's
  // single quotes pass through.
  for (char c : shell_command(stable, "-sfh")) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

std::vector<std::string> install_command_pkexec(const fs::path& stable) {
  return {"/usr/bin/pkexec", "/bin/sh", "-c", shell_command(stable, "-sfn")};
}

Result<CommandOutput> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(sys::error_text(EINVAL));
  sys::Command command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  // Runs the child to its end and collects both output streams; a failure to start becomes the
  // error.
  auto ran = sys::run_to_end(std::move(command));
  if (!ran) return fail(ran.error());
  CommandOutput result;
  if (ran->status.code) {
    result.status = *ran->status.code;
  } else if (ran->status.signal) {
    // Example: killed by SIGTERM (15) gives 143. With neither a code nor a signal, the status
    // stays at -1.
    result.status = 128 + *ran->status.signal;
  }
  result.out = std::move(ran->out);
  result.err = std::move(ran->err);
  return result;
}

void install_command(const std::vector<std::string>& argv, const CommandRunner& run,
                     const PostNotification& post) {
  auto done = run(argv);
  if (!done) {
    post(std::string(kCouldNotInstall), done.error());
    return;
  }
  if (done->status == 0) {
    post("The quarn command is installed", "Open a new terminal and run quarn.");
    return;
  }
  // Decoded lossily, so a notification body is always valid UTF-8.
  std::string err = lossy_utf8(done->err);
#if defined(__APPLE__)
  // Error output containing "-128" counts as cancelled, and nothing is posted.
  bool cancelled = err.find("-128") != std::string::npos;
#else
  bool cancelled = done->status == kPkexecDismissed;
#endif
  if (cancelled) return;
  // The body is the trimmed error output and may be empty.
  post(std::string(kCouldNotInstall), std::string(trim_space(err)));
}

void start_install_command(CommandRunner run, PostNotification post) {
  const Installed* installed = INSTALLED.get();
  // The no-command notice is posted on the caller's thread, with no thread started.
  if (!installed) {
    post(std::string(kCouldNotInstall),
         "This copy of Quarn has no bundled command. Move Quarn to Applications and open it "
         "again.");
    return;
  }
#if defined(__APPLE__)
  std::vector<std::string> argv{"/usr/bin/osascript", "-e",
                                install_command_script(installed->stable_bin)};
#else
  std::vector<std::string> argv = install_command_pkexec(installed->stable_bin);
#endif
  // `argv`, `run` and `post` move into the new thread, which alone calls them afterwards.
  spawn_thread([argv = std::move(argv), run = std::move(run), post = std::move(post)] {
    install_command(argv, run, post);
  });
}

}  // namespace quarn
