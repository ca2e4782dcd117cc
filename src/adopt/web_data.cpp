#include "adopt/web_data.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include <sqlite3.h>

#include "adopt/home.hpp"
#include "adopt/relocate.hpp"
#include "daemon/home.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/files.hpp"
#include "sys/system.hpp"

namespace quarn::adopt {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_copy_counter{0};

// The web engine's salt files are a few random bytes.
constexpr std::uintmax_t MAX_SALT = 64;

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

std::optional<std::uint64_t> database_rows(const fs::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
  if (rc != SQLITE_OK) return std::nullopt;
  // A store that another process is writing counts as unknown, soon.
  sqlite3_busy_timeout(db, 200);
  auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return false;
    }
    int step;
    while ((step = sqlite3_step(st)) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
    return step == SQLITE_DONE;
  };
  // The database's own bookkeeping tables ("sqlite_...") are not its data.
  std::vector<std::string> tables;
  if (!each_row("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                [&](sqlite3_stmt* st) {
                  const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                  tables.emplace_back(name ? name : "");
                })) {
    return std::nullopt;
  }
  std::uint64_t rows = 0;
  for (const auto& table : tables) {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    bool counted = each_row("SELECT count(*) FROM " + quoted, [&](sqlite3_stmt* st) {
      rows += static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    });
    if (!counted) return std::nullopt;
  }
  return rows;
}

bool holds_web_data(const fs::path& path) {
  switch (sys::entry_kind(path)) {
    case sys::EntryKind::Missing:
      return false;
    case sys::EntryKind::Directory: {
      auto names = sys::list_names(path);
      if (!names) return true;
      for (const auto& name : *names)
        if (holds_web_data(path / name)) return true;
      return false;
    }
    case sys::EntryKind::File: {
      auto size = sys::file_size(path);
      if (!size) return true;
      if (*size == 0) return false;
      if (path.filename() == "salt" && *size <= MAX_SALT) return false;
      auto rows = database_rows(path);
      return !rows || *rows > 0;
    }
    case sys::EntryKind::Link:
    case sys::EntryKind::Other:
      return true;
  }
  return true;
}

std::vector<std::pair<fs::path, fs::path>> web_data_pending(const WebRoots& roots, std::string_view identifier) {
  std::vector<std::pair<fs::path, fs::path>> out;
  if (identifier == CORVEL_IDENTIFIER) return out;
  auto olds = web_data(roots, CORVEL_IDENTIFIER);
  auto news = web_data(roots, identifier);
  for (size_t i = 0; i < olds.size(); ++i) {
    // A place of ours that holds nothing (left by a run from outside an
    // Applications folder) is taken over as well, but only for data worth
    // having: an empty earlier place would be swapped in on every launch.
    const bool ours_missing = !sys::exists_here(news[i]);
    if (!ours_missing && holds_web_data(news[i])) continue;
    if (ours_missing ? sys::exists_here(olds[i]) : holds_web_data(olds[i])) out.emplace_back(olds[i], news[i]);
  }
  return out;
}

void adopt_web_data(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  for (const auto& [from, to] : pairs) {
    // The engine keeps its places private to the user; the folders they hang
    // from are made so when missing.
    if (!sys::make_dirs(to.parent_path(), 0700)) continue;
    (void)copy_into_place(from, to, Existing::ReplaceEmpty);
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
  (void)wait_for_parent();
  adopt_web_data(web_data_pending(*roots, identifier));
}

std::string copy_prefix(const fs::path& destination) {
  return "." + lossy_utf8(destination.filename().string()) + ".quarn-copy-";
}

Status copy_into_place(const fs::path& source, const fs::path& destination, Existing existing) {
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
  const bool copied = done.has_value();
  if (done) done = rename_new(tmp, dest);
  if (!done && copied && existing == Existing::ReplaceEmpty && sys::exists_here(dest) && !holds_web_data(dest)) {
    // What the engine made by itself goes, in one exchange: the copy takes
    // its place, and it is removed from the copy's temporary name.
    if (sys::exchange(tmp, dest)) {
      sys::remove_tree(tmp);
      return {};
    }
  }
  if (!done) {
    if (sys::exists_here(tmp)) sys::remove_tree(tmp);
    return done;
  }
  return {};
}

}  // namespace quarn::adopt
