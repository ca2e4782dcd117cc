#pragma once
// The runtime shipped in the application bundle, the process-wide values that
// describe it, and the `quarn` command: the small scripts in the home that
// always run the runtime of the application copy that started last, and the
// system-wide link to them.
//
// Every function here blocks on file or process operations; none takes a
// lock. BUNDLE and INSTALLED are set once by start-up (or by a daemon start)
// and then read from any thread without a lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/set_once.hpp"

namespace quarn {

// The runtime inside the bundle, and whether the bundle runs translocated or
// from a read-only volume.
struct Bundle {
  std::filesystem::path runtime;
  bool translocated = false;
};

// Set once the home's command scripts are written.
struct Installed {
  std::filesystem::path runtime;
  std::filesystem::path stable_bin;  // the home's "bin/quarn"
  std::string build;                 // trimmed content of the runtime's BUILD
};

inline SetOnce<Bundle> BUNDLE;
inline SetOnce<Installed> INSTALLED;

// ---- Finding the runtime ----------------------------------------------------

// The shell's own idea of the application's resource directory; empty (or
// returning nullopt) when it has none.
using ResourceResolver = std::function<std::optional<std::filesystem::path>()>;

// The application's resources directory: the shell's answer when it has one,
// otherwise the bundle rule applied to the running executable.
std::optional<std::filesystem::path> resource_dir(const ResourceResolver& shell_resolver = {});

// The bundle rule on its own: `exe` resolved with realpath; when its parent is
// "MacOS", that one's parent "Contents" and that one's parent has the
// extension "app", the bundle's "Contents/Resources". Otherwise none (also
// when `exe` cannot be resolved).
std::optional<std::filesystem::path> resources_of_executable(const std::filesystem::path& exe);

// The runtime in a resources directory: (its "runtime" directory, the trimmed
// content of "runtime/BUILD"). None when BUILD cannot be read or is blank, or
// when "node" or "quarn/cli.mjs" is not a regular file (links followed).
std::optional<std::pair<std::filesystem::path, std::string>> bundled(
    const std::filesystem::path& resources);

// Whether `exe` lies in the "MacOS" folder of the "Contents" folder of a
// directory with the extension "app". Pure: looks at the path only.
bool in_app_bundle(const std::filesystem::path& exe);

// "Quarn Agent.app" inside the runtime, when its executable
// "Contents/MacOS/quarn-agent" is a regular file.
std::optional<std::filesystem::path> agent_app(const std::filesystem::path& runtime_dir);

// True when the bundle cannot act from where it is: its path contains
// "/AppTranslocation/", or the file system holding it is mounted read-only.
// A path that cannot be queried counts as not translocated.
bool is_translocated(const std::filesystem::path& bundle);

// ---- The command scripts ----------------------------------------------------

// Single quotes around the text; each "'" inside becomes "'\''".
std::string sh_quote(std::string_view text);

// The three-line script that runs the runtime's daemon with QUARN_STABLE_BIN
// naming `stable`. Its second line marks a script as one written by us.
std::string bin_script(const std::filesystem::path& stable, const std::filesystem::path& runtime_dir);

// Replaces dir/name with `contents`, mode 0755, in one rename: the text goes
// to ".<name>.tmp-<pid>" in the same directory first, so a concurrent writer
// in another process never leaves a half-written script. Returns the first
// I/O error.
Status write_script(const std::filesystem::path& dir, std::string_view name,
                    std::string_view contents);

// Writes the home's "bin/quarn" and "bin/corvel" (same text, both naming
// "bin/quarn" as the stable path) for this runtime, creating "bin" when
// missing. Returns the home's "bin/quarn" or the first I/O error.
Result<std::filesystem::path> write_bin(const std::filesystem::path& home,
                                        const std::filesystem::path& runtime_dir);

// Keeps the earlier product's "bin/corvel" in `old_home` running the current
// runtime after that home was adopted. Leaves alone a file whose second line
// is not our marker (or the earlier product's), and does nothing when the two
// homes are the same directory. True when it rewrote the script.
Result<bool> repoint_legacy_bin(const std::filesystem::path& old_home,
                                const std::filesystem::path& home,
                                const std::filesystem::path& runtime_dir);

// ---- The system-wide command ------------------------------------------------

inline constexpr std::string_view SYSTEM_COMMAND = "/usr/local/bin/quarn";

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
