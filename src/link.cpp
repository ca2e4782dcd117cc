/*
 * Keeps a subscription to the daemon's event stream on a Unix socket and hands its events to a
 * sink. `run` connects again and again, and `serve` handles each connection: it sends the request,
 * waits a bounded time for a "ready" line, then reads lines without limit through `LineReader`.
 * Each line is checked for UTF-8 and decoded before `deliver` passes it on. Between attempts `run`
 * sleeps for `delay_after` of the failures in a row.
 */
#include "link.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/rpc.hpp"
#include "util/thread.hpp"

namespace quarn::link {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Accepts only a non-negative JSON integer that fits T. For std::uint16_t, a port of 70000, -1 or
// 80.5 each gives none.
template <class T>
std::optional<T> unsigned_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

// The pointer points into `object` and stays valid only as long as `object` does.
const std::string* string_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Any malformed waiting entry rejects the whole summary rather than dropping that one entry.
std::optional<Summary> summary_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto working = unsigned_of<std::uint32_t>(value, "working");
  auto waiting = value.find("waiting");
  if (!working || waiting == value.end() || !waiting->is_array()) return std::nullopt;
  Summary summary;
  summary.working = *working;
  summary.waiting.reserve(waiting->size());
  for (const auto& entry : *waiting) {
    if (!entry.is_object()) return std::nullopt;
    auto sid = string_of(entry, "sid");
    auto label = string_of(entry, "label");
    if (!sid || !label) return std::nullopt;
    summary.waiting.push_back(Waiting{*sid, *label});
  }
  return summary;
}

// A time-out of zero means "wait without limit" to the kernel, so a time
// left is rounded up to at least one microsecond.
bool set_read_timeout(int fd, std::optional<Clock::duration> left) {
  timeval tv{};
  if (left) {
    // 1.5 ms left becomes 1500 µs, so tv_sec is 0 and tv_usec 1500; 2.5 s gives 2 and 500000.
    // Without a time left, tv stays zero and reads wait without limit.
    auto us = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(*left).count());
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Reads lines from a stream through a buffer of `kReadBuffer` bytes; one
// read call fetches as many lines as are waiting.
class LineReader {
 public:
  // End means the stream ended before any byte of a line. Error means a read failed or the
  // deadline passed, with the cause in `error()`.
  enum class Got { Line, End, TooLong, Error };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its line feed, in `line`. A last line that the
  // stream ends without a line feed still counts as a line. TooLong when
  // `limit` bytes arrived without a line feed; the rest of that line is
  // still unread. With a deadline, each read waits only for the time left.
  Got read_line(std::string& line, std::size_t limit, std::optional<Clock::time_point> deadline) {
    line.clear();
    while (true) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        std::size_t avail = len_ - pos_;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', avail));
        std::size_t take = feed ? static_cast<std::size_t>(feed - start) : avail;
        // The line feed counts towards the limit too.
        std::size_t room = limit - line.size();
        // With limit 4 and "abcdef\n" buffered, take is 6 and room is 4, so "abcd" is kept and
        // "ef\n" stays for `skip_line`. Even "abcd\n" is too long, because its feed needs a fifth
        // byte.
        if (take + (feed ? 1 : 0) > room) {
          std::size_t part = std::min(take, room);
          line.append(start, part);
          pos_ += part;
          return Got::TooLong;
        }
        line.append(start, take);
        pos_ += take;
        if (feed) {
          ++pos_;
          return Got::Line;
        }
        // There is no feed in the buffer yet but the limit is full, so this reports TooLong
        // instead of reading more.
        if (line.size() >= limit) return Got::TooLong;
      }
      switch (fill(deadline)) {
        case Fill::Data:
          break;
        case Fill::End:
          return line.empty() ? Got::End : Got::Line;
        case Fill::Error:
          return Got::Error;
      }
    }
  }

  // Discards input up to and including the next line feed.
  Got skip_line() {
    while (true) {
      const char* start = buf_ + pos_;
      const char* feed = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (feed) {
        pos_ += static_cast<std::size_t>(feed - start) + 1;
        return Got::Line;
      }
      pos_ = len_;
      switch (fill(std::nullopt)) {
        case Fill::Data:
          break;
        case Fill::End:
          return Got::End;
        case Fill::Error:
          return Got::Error;
      }
    }
  }

  int error() const { return error_; }

 private:
  enum class Fill { Data, End, Error };

  // Each retry recomputes the time left, so EINTR cannot stretch the deadline. A deadline already
  // passed fails with EAGAIN without reading; an expired socket time-out fails with the read's own
  // errno.
  Fill fill(std::optional<Clock::time_point> deadline) {
    while (true) {
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          error_ = EAGAIN;
          return Fill::Error;
        }
        if (!set_read_timeout(fd_, left)) {
          error_ = errno;
          return Fill::Error;
        }
      }
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return Fill::Data;
      }
      if (n == 0) return Fill::End;
      if (errno == EINTR) continue;
      error_ = errno;
      return Fill::Error;
    }
  }

  int fd_;
  char buf_[kReadBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  int error_ = 0;
};

// A sink's failure is its own business: it never ends the subscription.
template <class Fn>
void to_sink(Fn&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

// Exactly one sink method is called per event, chosen by the variant's type, and any exception it
// throws is swallowed.
void deliver(Sink& sink, const Event& event) {
  to_sink([&] {
    if (auto ready = std::get_if<Ready>(&event)) {
      sink.up(ready->port);
    } else if (auto summary = std::get_if<Summary>(&event)) {
      sink.summary(*summary);
    } else if (auto notify = std::get_if<Notify>(&event)) {
      sink.notify(notify->sid, notify->title, notify->body);
    }
  });
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; short sends loop
    // until every byte has gone out.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

const char* const kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

// Rejects overlong forms, surrogates, code points above U+10FFFF and truncated sequences. After
// the lead 0xE0 the second byte must lie in 0xA0..0xBF, so E0 80 80 fails. Leads 0xC0, 0xC1 and
// 0xF5 and above fail at once.
bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += need + 1;
  }
  return true;
}

// Parsing does not throw. Malformed JSON, a missing or non-string "t", an unknown type or a field
// of the wrong type each give none.
std::optional<Event> parse_event(std::string_view line) {
  json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const std::string* t = string_of(value, "t");
  if (!t) return std::nullopt;
  if (*t == "ready") {
    auto port = unsigned_of<std::uint16_t>(value, "port");
    if (!port) return std::nullopt;
    return Ready{*port};
  }
  if (*t == "summary") {
    auto it = value.find("summary");
    if (it == value.end()) return std::nullopt;
    auto summary = summary_of(*it);
    if (!summary) return std::nullopt;
    return std::move(*summary);
  }
  if (*t == "notify") {
    auto sid = string_of(value, "sid");
    auto title = string_of(value, "title");
    auto body = string_of(value, "body");
    if (!sid || !title || !body) return std::nullopt;
    return Notify{*sid, *title, *body};
  }
  return std::nullopt;
}

// With base B, up to 3 failures wait B, 4 wait 2B, 5 wait 4B, and 6 or more wait 5B, since 8B is
// capped at five times the base.
Duration delay_after(unsigned failures, Duration base) {
  unsigned k = failures > 3 ? std::min(failures - 3, 3u) : 0;
  return std::min(base * (1u << k), base * 5);
}

Status serve(int fd, Sink& sink, Duration first_line_timeout,
             const std::function<void()>& on_ready) {
  if (auto sent = write_all(fd, kSubscribe); !sent) return sent;

  LineReader reader(fd);
  std::string line;
  switch (reader.read_line(line, kFirstLineLimit, Clock::now() + first_line_timeout)) {
    case LineReader::Got::Line:
      break;
    case LineReader::Got::Error:
      return fail(std::strerror(reader.error()));
    case LineReader::Got::End:
    case LineReader::Got::TooLong:  // an oversized line cannot be "ready"
      return {};
  }
  // A first line that is not UTF-8 ends with an error. One that parses but is not Ready ends
  // quietly, so `run` counts it as a failed attempt.
  if (!valid_utf8(line)) return fail(kNotUtf8);
  auto first = parse_event(line);
  if (!first || !std::holds_alternative<Ready>(*first)) return {};

  // Subscribed: from now on reads wait for as long as the daemon is quiet.
  if (!set_read_timeout(fd, std::nullopt)) return fail(std::strerror(errno));
  // `on_ready` runs before Ready is delivered, so `run` resets its failure count and outage flag
  // before the sink hears `up`.
  if (on_ready) on_ready();
  deliver(sink, *first);

  while (true) {
    switch (reader.read_line(line, kLineLimit, std::nullopt)) {
      case LineReader::Got::Line:
        // Invalid UTF-8 drops the whole connection, while valid lines that do not parse or have an
        // unknown type are ignored.
        if (!valid_utf8(line)) return fail(kNotUtf8);
        if (auto event = parse_event(line)) deliver(sink, *event);
        break;
      case LineReader::Got::TooLong:
        // Skipped like any line that does not parse.
        switch (reader.skip_line()) {
          case LineReader::Got::Error:
            return fail(std::strerror(reader.error()));
          case LineReader::Got::End:
            return {};
          default:
            break;
        }
        break;
      case LineReader::Got::End:
        return {};
      case LineReader::Got::Error:
        return fail(std::strerror(reader.error()));
    }
  }
}

// Loops until a stop is requested: connect, serve, sleep. A connection that never reached Ready, a
// refused connect included, counts as a failure; one that did leaves the count at zero.
void run(Sink& sink, const std::filesystem::path& socket, Duration first_line_timeout,
         Duration base_delay, std::stop_token stop) {
  unsigned failures = 0;       // failed attempts in a row
  bool offline_told = false;   // the sink heard `offline` in this outage

  // A stop request shuts the open connection down, which ends a read that
  // is waiting for the daemon.
  std::mutex open_mutex;
  int open_fd = -1;
  // `open_fd` is read and changed only under `open_mutex`, so the callback never shuts down a
  // descriptor after `run` has cleared it.
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(open_mutex);
    if (open_fd >= 0) ::shutdown(open_fd, SHUT_RDWR);
  });

  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;

  while (!stop.stop_requested()) {
    bool reached_ready = false;
    if (auto stream = UnixStream::connect(socket)) {
      {
        std::lock_guard lock(open_mutex);
        open_fd = stream->fd();
      }
      // A stop that arrived before `open_fd` was set found nothing to shut down; this check keeps
      // `serve` from then waiting on the stream.
      if (!stop.stop_requested()) {
        (void)serve(stream->fd(), sink, first_line_timeout, [&] {
          reached_ready = true;
          failures = 0;
          offline_told = false;
        });
      }
      std::lock_guard lock(open_mutex);
      open_fd = -1;
    }

    if (!reached_ready) {
      if (failures < std::numeric_limits<unsigned>::max()) ++failures;
      // `offline` goes out once per outage, after kOfflineAfter failures in a row; reaching Ready
      // clears the flag for the next outage.
      if (failures >= kOfflineAfter && !offline_told) {
        offline_told = true;
        to_sink([&] { sink.offline(); });
      }
    }

    std::unique_lock lock(sleep_mutex);
    // The predicate never holds, so the wait lasts the full delay and ends early only on a stop
    // request.
    sleeper.wait_for(lock, stop, delay_after(failures, base_delay), [] { return false; });
  }
}

void spawn_with(std::shared_ptr<Sink> sink, std::filesystem::path socket,
                Duration first_line_timeout, Duration base_delay) {
  // The thread holds its own reference to the sink, so the sink lives as long as the loop.
  spawn_thread([sink = std::move(sink), socket = std::move(socket), first_line_timeout,
                base_delay] {
    // A default stop token never reports a stop, so this loop runs for the life of the thread.
    run(*sink, socket, first_line_timeout, base_delay, std::stop_token{});
  });
}

void spawn(std::shared_ptr<Sink> sink, std::filesystem::path socket) {
  spawn_with(std::move(sink), std::move(socket), kFirstLineTimeout, kBaseDelay);
}

}  // namespace quarn::link
