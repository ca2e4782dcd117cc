#pragma once
// The update state shown by pages and menus, the checks of the release feed
// (periodic and on request) and the install of a found release.
//
// `Updates` is the application's one update state; `UpdateService` runs the
// checks and installs on it. What the service needs from the rest of the
// application (notifications, the menu-bar item, the windows' page hook, the
// restart, adoption's place) comes in as `UpdateHooks`, filled once by the
// set-up step.
//
// Threads: `check` and `install` block their caller for the network and disk
// work (run them on a worker, never on the main thread); `start` runs the
// periodic checker on a thread of its own; `install_in_background` returns at
// once. Each member of `Updates` has its own lock, held only to read or
// replace it, never two at once and never across a hook.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "updater/count.hpp"
#include "updater/engine.hpp"
#include "updater/release.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quarn::updater {

// What pages and menus render.
struct UpdateView {
  std::string version;
  std::optional<std::string> notes;
  bool installing = false;
  bool operator==(const UpdateView&) const = default;
};

// {"version":"0.2.0","notes":null,"installing":false}, or "null" without a view.
std::string view_json(const std::optional<UpdateView>& view);

struct UpdateState {
  std::optional<std::string> announced;  // the version last announced as ready
  // A version that was installed and did not come up; the periodic checker
  // does not install it by itself again (a person still can).
  std::optional<std::string> failed;
};

// The last feed check of this run: when it ended, and the version found or
// the error text.
struct LastCheck {
  std::chrono::system_clock::time_point at;
  std::optional<std::string> found;
  std::optional<std::string> error;
};

struct Updates {
  Guarded<std::optional<Release>> pending;
  Guarded<std::optional<LastCheck>> last_check;
  Guarded<std::optional<UpdateView>> view;
  Guarded<UpdateState> state;
  std::atomic<bool> busy{false};
};

// Why this copy cannot replace itself. PackageManaged: the system's package
// manager installed it (its bundle carries `kPackageManagedMark`); the
// package manager updates it, never the copy itself.
enum class Blocker { Quote, NotCanonical, PackageManaged };
std::string_view blocker_name(Blocker blocker);  // "Quote", "NotCanonical", "PackageManaged"
// What the user is told about a blocker (the body of the refusal's notice).
std::string_view blocker_text(Blocker blocker);

// The file, relative to the bundle, whose presence marks a bundle installed
// by the package manager (the Debian package installs it).
inline constexpr std::string_view kPackageManagedMark = "Contents/Resources/package-managed";
// Whether `bundle` carries the mark. Blocks on one file lookup.
bool package_managed(const std::filesystem::path& bundle);

// The blocker for an executable at `exe` whose canonical path is `canonical`
// (nullopt: the path or its resolution failed). Pure.
std::optional<Blocker> blocker_for(const std::optional<std::filesystem::path>& exe,
                                   const std::optional<std::filesystem::path>& canonical);
// The blocker of the running program: PackageManaged first, then the path
// rules of `blocker_for`.
std::optional<Blocker> this_copy_blocker();

// The bundle of an executable: its third ancestor (MacOS, Contents, bundle),
// or the path itself when it has fewer.
std::filesystem::path bundle_of(const std::filesystem::path& exe);

// The feed address in force: QUARN_UPDATE_FEED when set (even empty), else
// `configured`, the configuration's endpoint.
std::string feed_url(const std::string& configured);

// The request URL: `feed` with, given a count, "i", "v" and "os" appended
// (form-URL-encoded, after any query it has); the URL parser's text when the
// address does not parse.
Result<std::string> check_url(const std::string& feed, const std::optional<Count>& count);

// Whether the periodic checker may install by itself: QUARN_UPDATE_AUTOINSTALL
// is exactly "1" and the feed address is http(s) on host "127.0.0.1".
bool autoinstall(const std::string& configured);

struct UpdateHooks {
  // A notification of the application (title, body; empty body: none).
  std::function<void(const std::string&, const std::string&)> post_app;
  // Shows (a version) or hides (nothing) the menu-bar update item.
  std::function<void(const std::optional<std::string>&)> set_update;
  // Tells every window that the update state changed.
  std::function<void()> tell_update;
  // Ends the event loop and starts the application again.
  std::function<void()> restart;
  // The count for a feed request (default: `count_now`).
  std::function<std::optional<Count>(std::string_view)> count;
  // The blocker of this copy (default: `this_copy_blocker`).
  std::function<std::optional<Blocker>()> blocker;
  // The bundle to replace (default: the bundle of the running executable).
  std::function<std::filesystem::path()> bundle;
  // When set, an install keeps the previous bundle through the restart and
  // puts it back when the new version has not come up within `limit`
  // (updater/rollback.hpp); `args` are the previous program's arguments
  // should it come back; while any process holds `instance_lock` (the
  // single-instance lock file; empty: none) it is not put back.
  struct Rollback {
    std::chrono::milliseconds limit;
    std::vector<std::string> args;
    std::filesystem::path instance_lock;
  };
  std::optional<Rollback> rollback;
};

class UpdateService {
 public:
  // `engine` carries the application's version, the configured key and the
  // limits; the hooks left empty take their defaults (or do nothing).
  // `configured_feed` is the configuration's endpoint.
  UpdateService(Updates& updates, UpdateHooks hooks, EngineOptions engine, std::string configured_feed);

  // One check. The version found, nothing when there is no newer release,
  // or the error text. Blocks for the feed request.
  Result<std::optional<std::string>> check(bool manual);

  // One install of the pending release; success (the restart was requested,
  // or there was nothing to do) or the error text. Blocks for the download
  // and the install.
  Status install();

  // Starts `install` on a thread of its own; its result is dropped.
  void install_in_background();

  // Starts the periodic checker: after `first` (10 s), then every `every`
  // (6 h) after the previous pass ended. The thread runs for the life of the
  // process; the service must outlive it.
  void start(std::chrono::milliseconds first = std::chrono::seconds(10),
             std::chrono::milliseconds every = std::chrono::hours(6));

  // Replaces the view, then tells the windows.
  void show(std::optional<UpdateView> view);

  // What `update_status` returns to pages.
  std::string status_json() const;

 private:
  Result<std::optional<std::string>> check_feed_once(bool manual);
  void post(const std::string& title, const std::string& body);
  void set_update(const std::optional<std::string>& version);

  Updates& updates_;
  UpdateHooks hooks_;
  EngineOptions engine_;
  std::string configured_feed_;
};

// The engine's settings from the application's configuration: its version,
// the updater's public key and requireSignedVersion; the build's limits.
EngineOptions engine_options(const shell::Config& config);
// The configuration's feed address (its first updater endpoint).
std::string configured_feed(const shell::Config& config);

// What the page commands call.
//   update_status      -> update_status(updates): the view as JSON, or null
//   install_update     -> service.install_in_background(), then null
//   install_count_get  -> counting(home_dir())
//   install_count_set  -> set_install_count(home_dir(), settled, on, problem)
nlohmann::json update_status(const Updates& updates);

// Notes as shown: nothing when absent or only white space.
std::optional<std::string> shown_notes(const std::optional<std::string>& notes);

}  // namespace quarn::updater
