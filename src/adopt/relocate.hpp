#pragma once
// Putting the bundle under its own name: a copy of this application that runs
// as "Corvel.app" in an Applications folder renames itself to "Quarn.app" and
// starts again from there; two copies side by side are pointed out once.
//
// `bundle_at_launch` runs once on the main thread before any other thread of
// the application exists; it may wait up to 3 s for the parent to end before
// it starts the new copy. `two_copies_notice` runs in the set-up
// step on the main thread.
//
// On Linux there is no launch service: the new copy is started directly (its
// executable, in a session of its own, with this process's arguments), and
// this process ends as soon as that program runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/set_once.hpp"

namespace quarn::adopt {

// (this copy, the other copy) when both are this product.
inline SetOnce<std::pair<std::filesystem::path, std::filesystem::path>> TWO_COPIES;

// True when another copy was started and this process must end at once.
// `args` are this process's arguments without the program name.
bool bundle_at_launch(std::string_view identifier, const std::vector<std::string>& args);

// Renames without ever replacing: fails when `to` exists.
Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// Starts the new bundle's executable once; when it cannot be executed,
// starts it directly with this process's streams (`reopen`); when neither
// works, renames it back to `old_bundle` (a note when that fails too). True
// when the new copy was started: it runs, and this process should end now.
// Blocks only for the spawns.
bool relaunch_or_restore(const std::filesystem::path& old_bundle, const std::filesystem::path& new_bundle,
                         const std::vector<std::string>& args, const std::string& exe_name);

// Waits until this process's parent has gone (its parent id is no longer the
// one seen at start, or is 1): checks every 50 ms, gives up after 3 s.
// True when the parent has gone.
bool wait_for_parent();

// Starts "Contents/MacOS/<exe_name>" of `bundle` directly with `args`,
// standard streams inherited, and leaves it running.
Status reopen(const std::filesystem::path& bundle, const std::string& exe_name,
              const std::vector<std::string>& args);

// The arguments handed on: all but those beginning with "-psn_".
std::vector<std::string> handed_on(const std::vector<std::string>& args);

// The "told" file's key for a pair, and the notification for it.
std::string two_copies_key(const std::filesystem::path& self, const std::filesystem::path& other);
struct Notice {
  std::string title;
  std::string body;
};
Notice two_copies_text(const std::filesystem::path& self, const std::filesystem::path& other);

// Posts the two-copies notice at most once per pair (remembered in "told" of
// `data_dir`). `data_dir` is the application data folder, when it is known.
void two_copies_notice(const std::optional<std::filesystem::path>& data_dir,
                       const std::function<void(const std::string& title, const std::string& body)>& post);

}  // namespace quarn::adopt
