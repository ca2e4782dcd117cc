#include "adopt/web_data.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "adopt/home.hpp"
#include "adopt/relocate.hpp"
#include "daemon/home.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"

namespace quarn::adopt {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_copy_counter{0};

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

// A signed decimal process id at the start of `rest`, up to the next "-".
std::optional<std::int64_t> pid_of_copy(std::string_view rest) {
  std::string_view token = rest.substr(0, rest.find('-'));
  if (token.empty()) return std::nullopt;
  std::int64_t pid = 0;
  const char* begin = token.data();
  if (*begin == '+') ++begin;  // a sign is part of a signed decimal
  auto [end, ec] = std::from_chars(begin, token.data() + token.size(), pid);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<WebRoots> web_roots() {
  auto home = user_home();
  auto data = absolute_env("XDG_DATA_HOME");
  auto cache = absolute_env("XDG_CACHE_HOME");
  if (!data && home) data = *home / ".local" / "share";
  if (!cache && home) cache = *home / ".cache";
  if (!data || !cache) return std::nullopt;
  return WebRoots{*data, *cache};
}

std::vector<fs::path> web_data(const WebRoots& roots, std::string_view identifier) {
  const std::string id(identifier);
  return {roots.data / id / "webkit", roots.cache / id / "webkit", roots.data / id / "cookies.sqlite"};
}

std::vector<std::pair<fs::path, fs::path>> web_data_pending(const WebRoots& roots, std::string_view identifier) {
  std::vector<std::pair<fs::path, fs::path>> out;
  if (identifier == CORVEL_IDENTIFIER) return out;
  auto olds = web_data(roots, CORVEL_IDENTIFIER);
  auto news = web_data(roots, identifier);
  for (size_t i = 0; i < olds.size(); ++i) {
    if (!sys::exists_here(news[i]) && sys::exists_here(olds[i])) out.emplace_back(olds[i], news[i]);
  }
  return out;
}

void adopt_web_data(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  for (const auto& [from, to] : pairs) {
    // The engine keeps its places private to the user; the folders they hang
    // from are made so when missing.
    if (!sys::make_dirs(to.parent_path(), 0700)) continue;
    (void)copy_into_place(from, to);
  }
}

void web_data_at_launch(std::string_view identifier) {
  if (!user_home()) return;
  if (!migrates()) return;
  auto roots = web_roots();
  if (!roots) return;
  if (web_data_pending(*roots, identifier).empty()) return;
  // A copy started by the earlier product must not read its web data while
  // that process may still write it.
  wait_for_parent();
  adopt_web_data(web_data_pending(*roots, identifier));
}

std::string copy_prefix(const fs::path& destination) {
  return "." + lossy_utf8(destination.filename().string()) + ".quarn-copy-";
}

Status copy_into_place(const fs::path& source, const fs::path& destination) {
  fs::path dest = destination;
  if (dest.filename().empty()) return fail("no file name");
  const std::string prefix = copy_prefix(dest);
  const fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();

  // Copies left by processes that died half way go first.
  if (auto names = sys::list_names(dir)) {
    for (const auto& name : *names) {
      if (!name.starts_with(prefix)) continue;
      auto pid = pid_of_copy(std::string_view(name).substr(prefix.size()));
      if (pid && *pid > 1 && sys::process_gone(*pid)) sys::remove_tree(dir / name);
    }
  }

  const fs::path tmp =
      dir / (prefix + std::to_string(sys::own_pid()) + "-" + std::to_string(g_copy_counter.fetch_add(1)));
  Status done = copy_tree(source, tmp);
  if (done) done = rename_new(tmp, dest);
  if (!done) {
    if (sys::exists_here(tmp)) sys::remove_tree(tmp);
    return done;
  }
  return {};
}

}  // namespace quarn::adopt
