#pragma once
// Finding the bundle's runtime at start-up, and the two start-up threads of a
// launch from the bundle: the daemon thread, which makes sure our daemon
// runs, and the first-window thread, which opens the first window once the
// daemon thread is done, or after a limit.
//
// Both threads are detached and hold their own copies of the hooks; nothing
// joins them. Their only link is a one-shot signal: the daemon thread sends it
// whatever the outcome, and the first-window thread stops waiting on the
// signal, on the limit, or when the sending end goes away unsent.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "daemon/start.hpp"
#include "util/result.hpp"

namespace quarn {

// What the start-up threads need from the application. Called on the
// threads' own threads; each must be safe to call from any thread.
struct StartupHooks {
  // Posts the application's own notification (title, body).
  std::function<void(const std::string& title, const std::string& body)> post;
  // Opens the first window; an error's text is posted.
  std::function<Status()> open_first;
  // Holds the first window back until `open_first` (the first-window
  // registry's `hold`). Called on the set-up step's thread.
  std::function<void()> hold_first_window;
  // The daemon start; the real one unless a test gives another.
  std::function<Takeover(const std::string& build, const std::filesystem::path& node)> takeover =
      [](const std::string& build, const std::filesystem::path& node) { return quarn::takeover(build, node); };
};

// How long the first window waits for the daemon thread at most.
inline constexpr std::chrono::milliseconds FIRST_WINDOW_LIMIT{4000};

// Starts the daemon thread (`takeover` with `build` and the runtime's
// "node"; a failure is posted as "Quarn couldn't start") and, when
// `hold_first_window`, the first-window thread (`open_after` with
// FIRST_WINDOW_LIMIT). Returns at once. A thread that cannot be started
// ends the process ("failed to spawn thread").
void start_bundled(StartupHooks hooks, const std::filesystem::path& runtime, std::string build,
                   bool hold_first_window);

// What the set-up step knows when it looks for the runtime.
struct RuntimeSearch {
  // The application's resources directory (`resource_dir`), if any.
  std::optional<std::filesystem::path> resources;
  // The running executable's path, when known.
  std::optional<std::filesystem::path> exe;
  // Not autostarted and no performance run: the first window waits for the
  // daemon start.
  bool hold_first_window = false;
  // Why the older products' data was not carried over yet, if so.
  std::optional<std::string> home_problem;
};

// What the set-up step goes on with.
struct RuntimeFound {
  bool runtime_found = false;
  // False again whenever the runtime cannot be used.
  bool hold_first_window = false;
};

// The runtime step of the set-up step: finds the bundle's runtime, sets
// BUNDLE, writes the home's command scripts (setting INSTALLED) and, when all
// is well, holds the first window and calls `start_bundled`. Problems are
// posted as notifications. Runs on the set-up step's (main) thread; blocks
// only on small file operations.
RuntimeFound find_runtime_and_start(const RuntimeSearch& search, StartupHooks hooks);

// Waits for `receiver` at most `limit` (a signal, the limit or a dropped
// sender all end the wait), then opens the first window, posting "Quarn
// couldn't open a window" with the error on failure. Blocks its caller.
void open_after(std::future<void> receiver, std::chrono::milliseconds limit, const StartupHooks& hooks);

}  // namespace quarn
