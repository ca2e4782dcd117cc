#pragma once
// Where the running bundle lies, and carrying an earlier product's home
// (~/.corvel or ~/.hadrix) over to ~/.quarn.
//
// `locate` runs once at launch, before other threads exist. `home` runs at
// launch on the main thread (before the shell exists) and again on a worker
// before every daemon start; it blocks for up to 30 s on another process's
// lock of an older home, plus up to 10 s stopping an older daemon, plus
// pings of 1 s. The rest is cheap and may run on any thread.
//
// Nothing here ever deletes a file of an older home: a home is moved with one
// exclusive rename, or left where it is with a problem text that says why.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/set_once.hpp"

namespace quarn::adopt {

// Where the running application lies.
enum class Place {
  InApplications,  // a proper bundle with its runtime, in an Applications folder
  Elsewhere,       // the same, anywhere else
  Unplaced,        // anything else: nothing should be moved
};

// Set once by `locate`; read as Unplaced before that.
inline SetOnce<Place> PLACE;
Place place();

// The Applications folders on this system: "/Applications", "/opt" (the
// folder for add-on applications on Linux) and, with a user home,
// "<home>/Applications".
std::vector<std::filesystem::path> applications_folders(const std::optional<std::filesystem::path>& user_home);

// Whether `bundle` lies under one of `folders`, compared component by
// component (so "/optx" is not under "/opt"). Pure.
bool under_any(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& folders);

// The place of an executable: its path resolved canonically must lie in
// "Contents/MacOS" of a "*.app" whose "Contents/Resources" holds a complete
// runtime, and that bundle must not be translocated. The Applications
// folders are compared both as written and resolved, since the bundle's
// path is resolved. Reads the file system.
Place place_of(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& user_home);

// Works out the place of the running executable and stores it in PLACE
// (only the first call stores). Blocks on a few file look-ups.
void locate();

// ---- Home adoption ---------------------------------------------------------

// Runs the adoption; returns the problem text (and keeps it for `problem`).
std::optional<std::string> home();

// The problem found by the last `home` run.
std::optional<std::string> problem();

// Whether the home of `home_dir` can be treated as the user's real home.
bool settled();

// HOME is set, PLACE is InApplications and the home is exactly ~/.quarn.
bool migrates();

// A directory (not followed) that holds neither "state.db" nor "daemon.sock".
bool unused(const std::filesystem::path& dir);

// Whether the bundle's "Contents/Info.plist" names `identifier` (or the
// earlier product's "dev.corvel.desktop") as a <string>. Unreadable: false.
bool ours(const std::filesystem::path& bundle, std::string_view identifier);

// Copies the tree at `source` (not followed) to `destination`, which must
// not exist: folders (their permission bits set last), regular files with
// their permission bits, links with the same target text; anything else is
// skipped. Stops at the first error and returns it.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// The new home N against one older home O.
enum class FateKind { Fresh, Vacant, Both, Running };
struct Fate {
  FateKind kind;
  std::optional<std::uint32_t> pid;  // Running: the answering daemon's pid, if it gave one
};
// Pings O (up to 1 s).
Fate fate(const std::filesystem::path& new_home, const std::filesystem::path& old_home);

// "config.toml" of an adopted home: the first earlier worktree root line of
// each product pointed at ~/.quarn. Pure.
std::string rewrite_worktree_root(std::string text);

// The note of the launch-time bundle step (relocation), logged by the next
// `home` run without a problem. Any thread; its own lock.
void set_bundle_note(std::optional<std::string> note);
std::optional<std::string> bundle_note();

// Tests only: forgets PLACE, PROBLEM, the flags and the bundle note.
void reset_for_tests();

// Paths compared component by component: repeated separators, "." parts and a
// trailing separator do not matter. Pure.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The user's home from HOME, when set.
std::optional<std::filesystem::path> user_home();

}  // namespace quarn::adopt
