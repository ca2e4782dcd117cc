#pragma once
// The application's notifications: the one way it tells the user something
// outside its windows.
//
// Two kinds. A session notification (`post`) comes from a daemon event; a
// click on it shows the session. An application notification (`post_app`)
// reports a problem or the outcome of background work; a click on it does
// nothing.
//
// Threads. `post` and `post_app` may be called from any thread and return at
// once: they queue the notification for the one notification worker, a
// thread started by the first notification (a thread that cannot be created
// ends the process with "failed to spawn thread"), which shows them in
// order. At most QUEUE_LIMIT wait in the queue; one posted beyond that is
// dropped. A session notification waits for the user's answer, which may
// take long, without holding the worker: the shell hands the answer back.
// At most WAITING_LIMIT notifications wait at a time, and one posted beyond
// that is shown without waiting, so a click on it does nothing.
//
// Sender. Notifications go out under the sender identity of `init_sender`,
// set once per process. On Linux the identity is the notification's
// application name and, when the copy runs from its bundle, its
// desktop-entry hint (the user's desktop entry "dev.quarn.desktop.desktop",
// written at start-up), so that the notification service shows Quarn's name
// and icon.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace quarn::notify {

// Session notifications that currently wait for the user's answer.
inline std::atomic<unsigned> WAITING{0};
inline constexpr unsigned WAITING_LIMIT = 16;
// Notifications queued for the worker and not yet shown.
inline constexpr std::size_t QUEUE_LIMIT = 256;

// The sender identity of a copy that does not run from a bundle: its package
// name, with no desktop entry (none is written for such a copy).
inline constexpr const char* UNBUNDLED_SENDER = "quarn-desktop";

// Posts a session notification (title, body as plain text) and, when the
// user clicks it, shows the session (`focus_session`). Any thread; returns
// at once.
void post(const shell::App& app, std::string sid, std::string title, std::string body);

// Posts a notification of the application itself; an empty body posts one
// without body text. Nothing waits for the user. Any thread; returns at once.
void post_app(const shell::App& app, std::string title, std::string body);

// Sets the sender identity, once per process (later calls do nothing): the
// application identifier when the running executable lies in an application
// bundle, otherwise UNBUNDLED_SENDER. Any thread; does not block.
void init_sender(const shell::App& app);

// The sender identity: the notification's application name and its
// desktop-entry hint (empty: none).
struct Sender {
  std::string name;
  std::string desktop_entry;
  bool operator==(const Sender&) const = default;
};

// The sender identity for the application `identifier` run from `exe` (none:
// the executable's path is unknown). Pure.
Sender sender_for(const std::string& identifier, const std::optional<std::filesystem::path>& exe);

// The identity chosen by `init_sender`; none before it ran. Any thread.
std::optional<Sender> sender();

}  // namespace quarn::notify
