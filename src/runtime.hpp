#pragma once
// The runtime shipped in the application bundle, and the process-wide values
// that describe it. Both values are set once by start-up (or by a daemon
// start) and then read from any thread without a lock.

#include <filesystem>
#include <optional>
#include <string>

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

// "Quarn Agent.app" inside the runtime, when its executable
// "Contents/MacOS/quarn-agent" is a regular file.
std::optional<std::filesystem::path> agent_app(const std::filesystem::path& runtime_dir);

}  // namespace quarn
