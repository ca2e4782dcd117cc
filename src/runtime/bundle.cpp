/*
 * Finds the application's resources directory, first from the shell's resolver and otherwise from
 * the canonical executable path, and checks the bundled runtime there. `bundled` accepts the
 * runtime only when BUILD is valid, non-blank UTF-8 and both node and cli.mjs exist. `agent_app`
 * and `is_translocated` answer questions about the same bundle.
 */
#include "runtime/bundle.hpp"

#include <system_error>

#include "sys/files.hpp"
#include "sys/system.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

std::optional<fs::path> resources_of_executable(const fs::path& exe) {
  std::error_code ec;
  // Resolving links means a symlinked executable still finds its real bundle; an unresolvable path
  // gives nullopt.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  if (!in_app_bundle(real)) return std::nullopt;
  return real.parent_path().parent_path() / "Resources";
}

bool in_app_bundle(const fs::path& exe) {
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
         contents.parent_path().extension() == ".app";
}

std::optional<fs::path> resource_dir(const ResourceResolver& shell_resolver) {
  if (shell_resolver) {
    // An empty resolver, or one returning nullopt, falls back to the executable rule.
    if (auto dir = shell_resolver()) return dir;
  }
  auto exe = sys::exe_path();
  if (!exe) return std::nullopt;
  return resources_of_executable(*exe);
}

std::optional<std::pair<fs::path, std::string>> bundled(const fs::path& resources) {
  fs::path runtime = resources / "runtime";
  auto text = sys::read_file(runtime / "BUILD");
  // The build text is compared with what the daemon reports, which is UTF-8.
  if (!text || !valid_utf8(*text)) return std::nullopt;
  // Trimming follows the UTF-8 check, so a blank BUILD is rejected only after that check passes.
  std::string build(trim_space(*text));
  if (build.empty()) return std::nullopt;
  std::error_code ec;
  // A stat error counts as "not a regular file" instead of throwing.
  if (!fs::is_regular_file(runtime / "node", ec)) return std::nullopt;
  if (!fs::is_regular_file(runtime / "quarn" / "cli.mjs", ec)) return std::nullopt;
  return std::pair{runtime, std::move(build)};
}

std::optional<fs::path> agent_app(const fs::path& runtime_dir) {
  fs::path app = runtime_dir / "Quarn Agent.app";
  std::error_code ec;
  if (fs::is_regular_file(app / "Contents" / "MacOS" / "quarn-agent", ec)) return app;
  return std::nullopt;
}

bool is_translocated(const fs::path& bundle) {
  // The substring test runs first, so a translocated path skips the file-system query.
  if (bundle.native().find("/AppTranslocation/") != std::string::npos) return true;
  return sys::read_only_volume(bundle);
}

}  // namespace quarn
