/*
 * Resolves the daemon's home directory. `home_dir` snapshots HOME, the three home variables and
 * the working directory into a `HomeEnv`, and `home_dir_in` takes the first non-empty variable in
 * fixed precedence and expands it with `home_from`. Each older variable redirects only its own
 * default home to ours. `canonical` resolves links and repairs text that is not UTF-8.
 */
#include "daemon/home_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "sys/files.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_var(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// One earlier product's variable: its default home leads to ours.
fs::path legacy_home(const std::string& value, const fs::path& user_home, const fs::path& cwd,
                     const char* default_name) {
  fs::path p = home_from(value, user_home, cwd);
  // A value that names the old default under the user home, however spelled, maps to ".quarn"
  // there; any other value is used as resolved.
  if (same_path(p, user_home / default_name)) return user_home / ".quarn";
  return p;
}

}  // namespace

fs::path home_from(std::string_view value, const fs::path& user_home, const fs::path& cwd) {
  fs::path p;
  if (value == "~") {
    p = user_home;
  } else if (value.starts_with("~/")) {
    p = user_home / fs::path(std::string(value.substr(2)));
  } else {
    p = fs::path(std::string(value));
  }
  // Relative results, including a literal "~user" form, are joined to `cwd`.
  if (p.is_relative()) p = cwd / p;
  return p;
}

fs::path home_dir_in(const HomeEnv& env) {
  fs::path user_home = env.home ? fs::path(*env.home) : fs::path("/");
  fs::path cwd = env.cwd ? *env.cwd : fs::path("/");
  if (set_and_not_empty(env.quarn_home)) return home_from(*env.quarn_home, user_home, cwd);
  if (set_and_not_empty(env.corvel_home)) {
    return legacy_home(*env.corvel_home, user_home, cwd, ".corvel");
  }
  if (set_and_not_empty(env.hadrix_home)) {
    return legacy_home(*env.hadrix_home, user_home, cwd, ".hadrix");
  }
  // With no variable set, the home is ".quarn" under HOME, or "/.quarn" when HOME is unset.
  return user_home / ".quarn";
}

fs::path home_dir() {
  HomeEnv env;
  env.home = env_var("HOME");
  env.quarn_home = env_var("QUARN_HOME");
  env.corvel_home = env_var("CORVEL_HOME");
  env.hadrix_home = env_var("HADRIX_HOME");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) env.cwd = cwd;
  return home_dir_in(env);
}

std::string canonical(const fs::path& path) {
  // Falls back to the unresolved path when `real_path` yields nothing.
  return lossy_utf8(sys::real_path(path).value_or(path).string());
}

}  // namespace quarn
