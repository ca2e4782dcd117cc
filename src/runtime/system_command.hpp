#pragma once
// The system-wide `quarn` command: a link in /usr/local/bin to the home's
// command script, made with administrator rights on the user's request.
//
// `install_command` blocks for as long as the user takes with the password
// prompt; `start_install_command` returns at once.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarn {

inline constexpr std::string_view kSystemCommand = "/usr/local/bin/quarn";

// The macOS form: an AppleScript that makes /usr/local/bin/quarn a link to
// `stable` with administrator privileges.
std::string install_command_script(const std::filesystem::path& stable);

// The Linux form: the same shell command run as root through pkexec. GNU ln
// spells BSD's "-h" (do not follow an existing link) as "-n".
std::vector<std::string> install_command_pkexec(const std::filesystem::path& stable);

// What a finished command left behind.
struct CommandOutput {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs argv (argv[0] an absolute path) to its end, standard input from the
// null device, both output streams captured. Fails with the system's text when
// the program cannot be started.
using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>& argv)>;
Result<CommandOutput> run_captured(const std::vector<std::string>& argv);

// Posts a user notification (title, body). Called from the install thread.
using PostNotification = std::function<void(const std::string& title, const std::string& body)>;

// Runs the privileged command and reports the outcome as a notification; a
// dismissed password prompt (pkexec's status 126) reports nothing. Blocks for
// as long as the user takes with the prompt: run it off the main thread.
void install_command(const std::vector<std::string>& argv, const CommandRunner& run,
                     const PostNotification& post);

// The menu action: without INSTALLED, posts why there is nothing to install;
// otherwise runs `install_command` for INSTALLED's stable path on a thread of
// its own and returns at once. `run` and `post` must be callable from that
// thread.
void start_install_command(CommandRunner run, PostNotification post);

}  // namespace quarn
