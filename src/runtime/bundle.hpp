#pragma once
// The runtime shipped in the application bundle: finding it, and the
// process-wide values that describe it.
//
// Every function here blocks on file operations (short); none takes a lock.
// BUNDLE and INSTALLED are set once by start-up (or by a daemon start) and
// then read from any thread without a lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// The runtime in a resources directory: (its "runtime" directory, the
// content of "runtime/BUILD" trimmed of Unicode white space, as the daemon's
// own texts are). None when BUILD cannot be read, is not UTF-8 or is blank,
// or when "node" or "quarn/cli.mjs" is not a regular file (links followed).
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

}  // namespace quarn
