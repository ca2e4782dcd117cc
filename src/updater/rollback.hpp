#pragma once
// A release that does not start cannot strand the user: the previous bundle
// is kept through the restart into the new version, and put back when the
// new version does not come up.
//
//   install:  the exchange leaves the previous bundle in a temporary folder;
//             `keep_previous` makes that folder the hidden sibling
//             ".<bundle>.rollback" with a record (kept.json: the version
//             kept, the version installed, the program's path in the bundle).
//   restart:  `start_watch` starts the watcher, the kept bundle's own program
//             run with `kWatchFlag`, following this process through a pidfd
//             on its standard input; the restart then execs the new version
//             in this same process.
//   up:       the new version's set-up step calls `claim_kept`, which takes
//             the sibling away in one rename and hands it back for removal;
//             the watcher sees it gone and ends.
//   down:     when the process ends first, or the limit passes, the watcher
//             takes the sibling itself with the same rename (one of the two
//             wins), ends the process if it still runs, exchanges the
//             previous bundle back in one step, removes the failed one and
//             becomes the previous version's program, with
//             QUARN_UPDATE_FAILED naming the version that failed.
//   elsewhere: the restarted process may end because it handed over to
//             another instance of the new version, started while this one
//             was being replaced. While a process runs the new bundle's
//             program, or any process holds the single-instance lock, the
//             watcher does not put the previous version back: it waits for
//             that instance to take the sibling, and at the limit leaves the
//             sibling for a later start of the new version to take.
//
// The new process is gone before the previous one starts, so the two never
// meet at the single-instance lock: neither is handed over to the other.
// The watcher's intermediate process ends at once (the watcher itself is
// adopted by init), so neither version is left with a zombie child.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quarn::updater {

inline constexpr const char* kWatchFlag = "--update-watch";
inline constexpr const char* kFailedVariable = "QUARN_UPDATE_FAILED";
// How long a new version has to come up after the restart.
inline constexpr std::chrono::seconds kComeUpLimit{30};

struct Kept {
  std::string from;            // the version kept
  std::string to;              // the version installed in its place
  std::filesystem::path exe;   // the program, relative to the bundle
  bool operator==(const Kept&) const = default;
};

// ".<bundle name>.rollback", beside the bundle.
std::filesystem::path kept_path(const std::filesystem::path& bundle);

// The record of the kept sibling at `holder`; nothing when it is missing or
// malformed. Reads one small file.
std::optional<Kept> read_kept(const std::filesystem::path& holder);

// Right after the exchange: `tree` holds the previous bundle (as
// tree/<bundle name>) and becomes the kept sibling of `bundle`, with its
// record. A stale sibling of an earlier update is replaced. Disk work.
Status keep_previous(const std::filesystem::path& tree, const std::filesystem::path& bundle, const Kept& kept);

// Starts the watcher of the sibling kept beside `bundle`, following this
// process: `limit` for the new version to come up, `args` for the previous
// program should it come back, `instance_lock` the single-instance lock file
// (empty: none). Blocks only for the spawn and the watcher's intermediate
// process (which ends at once).
Status start_watch(const std::filesystem::path& bundle, std::chrono::milliseconds limit,
                   const std::vector<std::string>& args, const std::filesystem::path& instance_lock = {});

// The version `version` has come up from `bundle`: takes away the sibling
// kept for it (its record names the same semantic version: "0.2.0+b1" and
// "v0.2.0" are 0.2.0), or a stale one (older than any watcher lives), in one rename
// and returns where it now lies, for the caller to remove (off the main
// thread: it is a whole bundle). Nothing when there is none to take. Cheap:
// one stat, one small read, one rename.
std::optional<std::filesystem::path> claim_kept(const std::filesystem::path& bundle, const std::string& version);

// The watcher's program, given the arguments after `kWatchFlag`:
//   BUNDLE LIMIT_MS LOCK [-- ARGS...]     (LOCK may be empty)
// with a pidfd of the followed process as its standard input. Call it first
// thing in main, while the process has one thread. Returns the exit code;
// when it puts the previous bundle back it does not return.
int watch_main(const std::vector<std::string>& args);

// The version that failed to come up, when this process is the previous
// version put back by its watcher; the variable is removed from the
// environment. Call it while the process has one thread.
std::optional<std::string> take_failed_version();

// The body of the notification the previous version posts once it is back.
std::string failed_update_body(const std::string& failed, const std::string& current);

}  // namespace quarn::updater
