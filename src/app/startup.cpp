/*
 * Carries out the runtime step of start-up. It finds the bundled runtime from the resources folder
 * and records BUNDLE. It stops when the bundle runs translocated or the home has a problem;
 * otherwise it writes the home's command scripts and starts the daemon and first-window threads.
 * Each early return clears `hold_first_window`. `start_bundled` links the two detached threads
 * with a promise and future: the daemon thread sets the value after `takeover`, and `open_after`
 * waits on it for at most FIRST_WINDOW_LIMIT.
 */
#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "adopt/home.hpp"
#include "daemon/home.hpp"
#include "runtime.hpp"
#include "util/thread.hpp"

namespace quarn {

RuntimeFound find_runtime_and_start(const RuntimeSearch& search, StartupHooks hooks) {
  RuntimeFound found{false, search.hold_first_window};
  if (!search.resources) {
    if (search.exe && in_app_bundle(*search.exe)) {
      hooks.post("Quarn can't find its runtime", "Move Quarn to Applications and open it again.");
    }
    found.hold_first_window = false;
    return found;
  }
  // The bundle is the resources folder's grandparent: spelled without ".."
  // or a trailing separator.
  std::filesystem::path resources = search.resources->lexically_normal();
  // A trailing separator leaves filename() empty. Example: ".../Quarn.app/Contents/Resources/"
  // becomes ".../Resources", so two parent_path calls reach "Quarn.app".
  if (resources.filename().empty()) resources = resources.parent_path();
  auto rt = bundled(resources);
  if (!rt) {
    found.hold_first_window = false;
    return found;
  }
  found.runtime_found = true;
  const auto& [runtime, build] = *rt;
  const bool translocated = is_translocated(resources.parent_path().parent_path());
  BUNDLE.set(Bundle{runtime, translocated});
  if (translocated) {
    hooks.post("Move Quarn to Applications", "Drag Quarn into your Applications folder, then open it again.");
    found.hold_first_window = false;
    return found;
  }

  // An adopted earlier home keeps its "bin/corvel" running this runtime.
  if (auto user = adopt::user_home(); user && adopt::place() == adopt::Place::InApplications) {
    (void)repoint_legacy_bin(*user / ".corvel", home_dir(), runtime);
  }

  if (search.home_problem) {
    hooks.post("Quarn couldn't start", *search.home_problem);
    found.hold_first_window = false;
    return found;
  }
  // A failed command script is posted but does not stop start-up: the daemon still starts, and
  // only INSTALLED stays unset.
  if (auto stable = write_bin(home_dir(), runtime); !stable) {
    hooks.post("Quarn couldn't set up the quarn command", stable.error());
  } else {
    INSTALLED.set(Installed{runtime, *stable, build});
  }
  // The hold happens here, before either thread exists, so `open_first` cannot run before the
  // window is held.
  if (found.hold_first_window && hooks.hold_first_window) hooks.hold_first_window();
  start_bundled(std::move(hooks), runtime, build, found.hold_first_window);
  return found;
}

void open_after(std::future<void> receiver, std::chrono::milliseconds limit, const StartupHooks& hooks) {
  // A dropped sender makes the future ready (with a broken promise), which
  // ends the wait like the signal does.
  if (receiver.valid()) receiver.wait_for(limit);
  if (auto opened = hooks.open_first(); !opened) {
    hooks.post("Quarn couldn't open a window", opened.error());
  }
}

void start_bundled(StartupHooks hooks, const std::filesystem::path& runtime, std::string build,
                   bool hold_first_window) {
  std::promise<void> sender;
  std::future<void> receiver = sender.get_future();
  spawn_thread([hooks, node = runtime / "node", build = std::move(build), sender = std::move(sender)]() mutable {
    Takeover outcome = hooks.takeover(build, node);
    if (auto* failed = std::get_if<Failed>(&outcome)) hooks.post("Quarn couldn't start", failed->message);
    // Set after every outcome, Failed included, so the first-window wait ends as soon as takeover
    // returns.
    sender.set_value();
  });
  if (hold_first_window) {
    spawn_thread([hooks = std::move(hooks), receiver = std::move(receiver)]() mutable {
      open_after(std::move(receiver), FIRST_WINDOW_LIMIT, hooks);
    });
  }
}

}  // namespace quarn
