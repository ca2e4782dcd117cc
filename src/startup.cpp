/*
 * Starts the bundled runtime's takeover on a detached thread. When the first window is held, a
 * second thread opens that window once the takeover signals or a time limit passes. Takeover and
 * open failures are posted as notifications, and a thread that cannot be created aborts the
 * process.
 */
#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace quarn {

namespace {

template <class Fn>
void spawn_or_die(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

void open_after(std::future<void> receiver, std::chrono::milliseconds limit, const StartupHooks& hooks) {
  // A dropped sender makes the future ready (with a broken promise), which
  // ends the wait like the signal does.
  if (receiver.valid()) receiver.wait_for(limit);
  // Past the limit the window opens anyway while the takeover keeps running.
  if (auto opened = hooks.open_first(); !opened) {
    hooks.post("Quarn couldn't open a window", opened.error());
  }
}

void start_bundled(StartupHooks hooks, const std::filesystem::path& runtime, std::string build,
                   bool hold_first_window) {
  std::promise<void> sender;
  std::future<void> receiver = sender.get_future();
  // `hooks` is copied here before the second lambda moves it. `mutable` lets `set_value` run on
  // the captured promise.
  spawn_or_die([hooks, node = runtime / "node", build = std::move(build), sender = std::move(sender)]() mutable {
    Takeover outcome = hooks.takeover(build, node);
    if (auto* failed = std::get_if<Failed>(&outcome)) hooks.post("Quarn couldn't start", failed->message);
    // This is set after a failure too, so the held window does not wait out the limit.
    sender.set_value();
  });
  if (hold_first_window) {
    spawn_or_die([hooks = std::move(hooks), receiver = std::move(receiver)]() mutable {
      open_after(std::move(receiver), FIRST_WINDOW_LIMIT, hooks);
    });
  }
}

}  // namespace quarn
