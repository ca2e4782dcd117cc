#pragma once
// The event link: a background thread that subscribes to the daemon's event
// stream on its Unix socket, keeps the subscription alive across daemon
// restarts and hands every event to a sink.
//
// Wire format: the link writes `{"op":"subscribe"}` and a line feed, then
// reads UTF-8 lines, one JSON object each, whose "t" names the event:
//   {"t":"ready","port":4000}
//   {"t":"summary","summary":{"working":1,"waiting":[{"sid":"s1","label":"api"}]}}
//   {"t":"notify","sid":"s1","title":"...","body":"..."}
// The first line of a subscription must be "ready". Keys other than these
// are ignored; every key shown is required.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace quarn::link {

// A session waiting for the user.
struct Waiting {
  std::string sid;
  std::string label;
  bool operator==(const Waiting&) const = default;
};

// The state of the daemon's sessions. The empty summary stands for "no
// daemon" when the link goes offline.
struct Summary {
  std::uint32_t working = 0;
  std::vector<Waiting> waiting;  // in the order they are to be shown
  bool operator==(const Summary&) const = default;
};

// The three kinds of event; a "summary" event carries a `Summary`.
struct Ready {
  std::uint16_t port = 0;
  bool operator==(const Ready&) const = default;
};
struct Notify {
  std::string sid;
  std::string title;
  std::string body;
  bool operator==(const Notify&) const = default;
};
using Event = std::variant<Ready, Summary, Notify>;

// Where the link hands events on. Every call runs on the link thread; an
// implementation passes work for windows and menus to the main thread and
// returns. Exceptions thrown by a sink are dropped.
class Sink {
 public:
  virtual ~Sink() = default;
  // A subscription reached its "ready" line, and again for every later one.
  virtual void up(std::uint16_t port) = 0;
  virtual void summary(const Summary& summary) = 0;
  virtual void notify(const std::string& sid, const std::string& title,
                      const std::string& body) = 0;
  // The third attempt in a row has failed; once per outage.
  virtual void offline() = 0;
  // The link is not up: an attempt has just failed (no connection, a daemon
  // that failed the checks of daemon/trust.hpp, no "ready") or a
  // subscription has just ended. Called at the end of every attempt, before
  // `offline`. Whatever was believed about the daemon's port stops holding
  // here, not three attempts later.
  virtual void down() {}
};

using Duration = std::chrono::milliseconds;

// Settings `spawn` uses.
inline constexpr Duration kFirstLineTimeout{3000};
inline constexpr Duration kBaseDelay{1000};
// Failed attempts in a row after which the sink hears `offline`.
inline constexpr unsigned kOfflineAfter = 3;
// The subscription request, line feed included (19 bytes).
inline constexpr std::string_view kSubscribe = "{\"op\":\"subscribe\"}\n";
// The first line, line feed included, may be at most this long. Later lines
// are bounded too (`kLineLimit`); a longer one is skipped unread.
inline constexpr std::size_t kFirstLineLimit = 65536;
inline constexpr std::size_t kLineLimit = 1048576;
// The reader's buffer.
inline constexpr std::size_t kReadBuffer = 8192;

// Parses one line (without its line feed) as an event; nothing when it is
// not JSON, not an object, names no known event or lacks a required key.
std::optional<Event> parse_event(std::string_view line);

// Lines are checked with the one UTF-8 rule of util/utf8.hpp.
using quarn::valid_utf8;

// The pause before the next attempt, given the count of failed attempts in
// a row (0 after a subscription that reached "ready" and then ended):
// base × 2^k with k = failures − 3 floored at 0 and capped at 3, but never
// more than base × 5. With a base of 1 s: 1, 1, 1, 2, 4, 5, 5, ... seconds.
Duration delay_after(unsigned failures, Duration base);

// Runs one subscription on the connected stream `fd` (not closed here):
// writes the request, waits up to `first_line_timeout` for the first line,
// and on "ready" runs `on_ready`, calls the sink's `up` and passes on every
// following event until the stream ends. Returns ok at the end of the
// stream (also when the first line was not "ready"), and an error text on a
// failed write or read: a time-out waiting for the first line, or a line
// that is not UTF-8. Blocks; reads wait without limit once ready.
Status serve(int fd, Sink& sink, Duration first_line_timeout,
             const std::function<void()>& on_ready);

// `serve` with the clock that decides the first line's deadline passed in,
// so the deadline rules can be exercised without waiting for real time.
// `now` must be monotonic.
Status serve_with_clock(int fd, Sink& sink, Duration first_line_timeout,
                        const std::function<void()>& on_ready, const SteadyNow& now);

// The link thread's work: connect (waiting at most `first_line_timeout` for
// a daemon that does not accept), check the home (the socket's folder) and
// the peer (daemon/trust.hpp; a daemon that fails them is a failed attempt
// and hears nothing), serve, tell the sink `down`, count failures, tell it
// `offline` once per outage, pause, and again, until `stop` is requested.
// A stop request also ends a subscription that is waiting for data.
void run(Sink& sink, const std::filesystem::path& socket, Duration first_line_timeout,
         Duration base_delay, std::stop_token stop);

// Starts the link thread with explicit settings and returns at once. The
// thread runs for the life of the process and shares ownership of the sink.
// If the thread cannot be created the process stops with "failed to spawn
// thread".
void spawn_with(std::shared_ptr<Sink> sink, std::filesystem::path socket,
                Duration first_line_timeout, Duration base_delay);

// `spawn_with` with a first-line time-out of 3 seconds and a base delay of
// 1 second. Called once at set-up with the daemon socket of the home.
void spawn(std::shared_ptr<Sink> sink, std::filesystem::path socket);

}  // namespace quarn::link
