#pragma once
// Carrying the earlier product's web storage over: the web engine's data,
// cache and cookie file, kept under the bundle identifier, are copied once to
// where the engine looks for this application's, and only where this
// application holds no web data of its own (`holds_web_data`: a place the
// engine made on an earlier run, with nothing stored in it, counts as none).
//
// The places, for an identifier I (the shell's GTK backend uses the same):
//   web engine data   "$XDG_DATA_HOME/I/webkit"        (default ~/.local/share)
//   HTTP storage      "$XDG_CACHE_HOME/I/webkit"       (default ~/.cache)
//   HTTP cookies      "$XDG_DATA_HOME/I/cookies.sqlite"
//
// `web_data_at_launch` runs once on the main thread before the web engine
// starts; it may wait up to 3 s for the parent process to end and then
// copies whole trees. Nothing is ever deleted from the earlier product's
// folders. `copy_into_place` may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quarn::adopt {

// The earlier product's bundle identifier.
inline constexpr std::string_view CORVEL_IDENTIFIER = "dev.corvel.desktop";

// The roots the places hang from.
struct WebRoots {
  std::filesystem::path data;   // $XDG_DATA_HOME, default ~/.local/share
  std::filesystem::path cache;  // $XDG_CACHE_HOME, default ~/.cache
};
// The roots from the environment; nothing without HOME (and without
// absolute XDG variables).
std::optional<WebRoots> web_roots();

// The three places for `identifier`, in the order data, HTTP storage,
// cookies.
std::vector<std::filesystem::path> web_data(const WebRoots& roots, std::string_view identifier);

// (old, new) for each place where this application holds no web data of
// its own at the new path (`holds_web_data`) and something is at the old
// one (not followed). Empty when `identifier` is the earlier product's own.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> web_data_pending(
    const WebRoots& roots, std::string_view identifier);

// Whether the place at `path` (not followed) holds web data: false when
// nothing is there, and when all it holds is what the web engine makes by
// itself before any page stores anything: folders, empty files, salt files
// ("salt") and databases without a row (the cookie file without cookies, an
// empty local storage). Anything else, a link, and anything that cannot be
// read counts as data. The shell makes these places on every run, so a run
// from outside an Applications folder leaves them behind, empty. Reads the
// whole tree.
bool holds_web_data(const std::filesystem::path& path);

// The rows of all tables of the SQLite database at `path`, opened read-only;
// nothing when it cannot be read as one.
std::optional<std::uint64_t> database_rows(const std::filesystem::path& path);

// The copy loop: each pair with `copy_into_place`; a failure skips that pair.
void adopt_web_data(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& pairs);

// The launch step: only when `migrates`; waits for the parent to end (as the
// relocation does) and copies what is still pending.
void web_data_at_launch(std::string_view identifier);

// What `copy_into_place` may do with a destination that exists.
enum class Existing {
  Keep,         // never replace it
  ReplaceEmpty  // swap the copy in when the destination holds no web data
};

// Copies `source` to `destination` so that the destination appears whole or
// not at all: the tree goes to a sibling ".<name>.quarn-copy-<pid>-<n>" and is
// renamed into place exclusively (never replacing anything). With
// ReplaceEmpty, a destination that holds no web data (`holds_web_data`) is
// exchanged with the copy in one step and then removed. Stale copies of
// processes that no longer exist are removed first; copies of live processes
// are left alone. Blocks for the copy.
Status copy_into_place(const std::filesystem::path& source, const std::filesystem::path& destination,
                       Existing existing = Existing::Keep);

// The prefix of the temporary copies for `destination`.
std::string copy_prefix(const std::filesystem::path& destination);

}  // namespace quarn::adopt
