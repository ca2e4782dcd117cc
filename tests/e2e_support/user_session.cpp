/*
 * Creates a test user's folders and the environment that points a child or this process at them,
 * starts children through sys::spawn, and answers questions about the machine by reading
 * /proc/net/tcp and walking PATH. UserFolders creates its folders in the constructor. env lists
 * the five variables, inherited_env merges them into a copy of this process's environment, and
 * apply writes them into it.
 */
#include "e2e_support/user_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quarn::testing {

namespace {
// These are the five names env() sets. inherited_env drops any inherited value of them, so a child
// sees only the test's folders.
const std::vector<std::string> kSessionNames = {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                "XDG_CACHE_HOME"};
}  // namespace

UserFolders::UserFolders(fs::path base, fs::path home, std::vector<std::string> more)
    : base_(std::move(base)), home_(std::move(home)) {
  for (const char* dir : {"run", "config", "data", "cache"}) fs::create_directories(base_ / dir);
  for (const auto& dir : more) fs::create_directories(base_ / dir);
  fs::create_directories(home_);
  // The runtime folder is the user's alone, as a login session makes it.
  fs::permissions(run(), fs::perms::owner_all, fs::perm_options::replace);
}

EnvPairs UserFolders::env() const {
  return {{"HOME", home_.string()},
          {"XDG_RUNTIME_DIR", run().string()},
          {"XDG_CONFIG_HOME", config().string()},
          {"XDG_DATA_HOME", data().string()},
          {"XDG_CACHE_HOME", cache().string()}};
}

std::vector<std::string> UserFolders::inherited_env(const std::vector<std::string>& drop,
                                                    const EnvPairs& extra) const {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An entry with no '=' makes find return npos, and substr then takes the whole entry as the
    // name.
    std::string name = kv.substr(0, kv.find('='));
    auto named = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (named(kSessionNames) || named(drop)) continue;
    // A name also given in `extra` is left out here and written at the end, so it appears once.
    // For example, inheriting PATH=/usr/bin with extra {PATH, /opt/bin} yields only PATH=/opt/bin.
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& p) { return p.first == name; });
    if (!replaced) out.push_back(kv);
  }
  // The session variables follow the inherited ones, and `extra` comes last.
  for (const auto& [name, value] : env()) out.push_back(name + "=" + value);
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

void UserFolders::apply() const {
  // The overwrite flag 1 replaces any value already set.
  for (const auto& [name, value] : env()) ::setenv(name.c_str(), value.c_str(), 1);
}

Result<sys::Child> launch(const fs::path& program, std::vector<std::string> args, EnvPairs env) {
  sys::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.in = sys::Stdio::null();
  return sys::spawn(std::move(cmd));
}

bool client_connected_to(std::uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    // Each row starts with slot, local address, remote address and state. State 01 marks an
    // established connection, and this file lists IPv4 sockets only.
    f >> slot >> local >> remote >> state;
    if (remote == want && state == "01") return true;
  }
  return false;
}

fs::path in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  std::size_t at = 0;
  // Empty elements are skipped rather than read as the current folder, so "/bin::/usr/bin" tries
  // /bin and then /usr/bin. An unset PATH gives one empty element and an empty result.
  while (at <= rest.size()) {
    auto colon = rest.find(':', at);
    std::string part = rest.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!part.empty() && ::access((fs::path(part) / name).c_str(), X_OK) == 0) return fs::path(part) / name;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return {};
}

std::optional<sys::Child> start_window_manager() {
  fs::path openbox = in_path("openbox");
  if (openbox.empty()) return std::nullopt;
  sys::Command cmd;
  cmd.program = openbox;
  cmd.args = {"--sm-disable"};
  cmd.in = sys::Stdio::null();
  // All three streams go to /dev/null, so the window manager writes nothing into the test's
  // output.
  cmd.out = sys::Stdio::null();
  cmd.err = sys::Stdio::null();
  auto child = sys::spawn(std::move(cmd));
  if (!child) return std::nullopt;
  return std::move(*child);
}

}  // namespace quarn::testing
