#pragma once
// The daemon's home directory, where its socket, lock, logs and command
// scripts live.
//
// Nothing here is cached: every call reads the environment and the file
// system afresh. All functions are synchronous, share no state and may run
// on any thread at once. None reports an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The home directory. Never fails; absolute whenever "HOME" is. Reads HOME,
// QUARN_HOME, CORVEL_HOME, HADRIX_HOME and the working directory.
std::filesystem::path home_dir();

// What `home_dir` reads, for resolving a home without touching the process
// environment. An empty or unset variable is nullopt-equivalent.
struct HomeEnv {
  std::optional<std::string> home;         // HOME; "/" when unset
  std::optional<std::string> quarn_home;   // QUARN_HOME
  std::optional<std::string> corvel_home;  // CORVEL_HOME
  std::optional<std::string> hadrix_home;  // HADRIX_HOME
  std::optional<std::filesystem::path> cwd;  // "/" when unknown
};
// Pure: the home `home_dir` would give for this environment.
std::filesystem::path home_dir_in(const HomeEnv& env);

// Expands a home variable's value: "~" is the user home, "~/rest" is the
// user home joined with rest, anything else literal; a relative result is
// joined to `cwd`. No other tilde form is expanded.
std::filesystem::path home_from(std::string_view value, const std::filesystem::path& user_home,
                                const std::filesystem::path& cwd);

// The path with links and relative parts resolved (realpath), or unchanged
// when that fails; bytes that are not UTF-8 become U+FFFD. Call it as
// quarn::canonical: with a path argument, unqualified lookup also finds
// std::filesystem::canonical and the call is ambiguous.
std::string canonical(const std::filesystem::path& path);

}  // namespace quarn
