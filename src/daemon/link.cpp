#include "daemon/link.hpp"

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

#include "daemon/trust.hpp"
#include "sys/socket.hpp"
#include "util/json_fields.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace quarn::link {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::optional<Summary> summary_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto working = unsigned_field<std::uint32_t>(value, "working");
  auto waiting = value.find("waiting");
  if (!working || waiting == value.end() || !waiting->is_array()) return std::nullopt;
  Summary summary;
  summary.working = *working;
  summary.waiting.reserve(waiting->size());
  for (const auto& entry : *waiting) {
    if (!entry.is_object()) return std::nullopt;
    auto sid = string_field(entry, "sid");
    auto label = string_field(entry, "label");
    if (!sid || !label) return std::nullopt;
    summary.waiting.push_back(Waiting{*sid, *label});
  }
  return summary;
}

// Reads lines from a stream through a buffer of `kReadBuffer` bytes; one
// read call fetches as many lines as are waiting.
class LineReader {
 public:
  enum class Got { Line, End, TooLong, Error };

  LineReader(int fd, const SteadyNow& now) : fd_(fd), now_(now) {}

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

  Fill fill(std::optional<Clock::time_point> deadline) {
    if (deadline) {
      auto left = *deadline - now_();
      if (left <= Clock::duration::zero()) {
        error_ = EAGAIN;
        return Fill::Error;
      }
      if (auto set = sys::set_receive_timeout(fd_, left); !set) {
        error_ = set.error();
        return Fill::Error;
      }
    }
    auto n = sys::read_some(fd_, buf_, sizeof buf_);
    if (!n) {
      error_ = n.error();
      return Fill::Error;
    }
    if (*n == 0) return Fill::End;
    pos_ = 0;
    len_ = *n;
    return Fill::Data;
  }

  int fd_;
  const SteadyNow& now_;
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
  if (auto sent = sys::send_all(fd, bytes); !sent) return fail(sys::error_text(sent.error()));
  return {};
}

const char* const kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::optional<Event> parse_event(std::string_view line) {
  json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const std::string* t = string_field(value, "t");
  if (!t) return std::nullopt;
  if (*t == "ready") {
    auto port = unsigned_field<std::uint16_t>(value, "port");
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
    auto sid = string_field(value, "sid");
    auto title = string_field(value, "title");
    auto body = string_field(value, "body");
    if (!sid || !title || !body) return std::nullopt;
    return Notify{*sid, *title, *body};
  }
  return std::nullopt;
}

Duration delay_after(unsigned failures, Duration base) {
  unsigned k = failures > 3 ? std::min(failures - 3, 3u) : 0;
  return std::min(base * (1u << k), base * 5);
}

Status serve(int fd, Sink& sink, Duration first_line_timeout,
             const std::function<void()>& on_ready) {
  return serve_with_clock(fd, sink, first_line_timeout, on_ready, [] { return Clock::now(); });
}

Status serve_with_clock(int fd, Sink& sink, Duration first_line_timeout,
                        const std::function<void()>& on_ready, const SteadyNow& now) {
  if (auto sent = write_all(fd, kSubscribe); !sent) return sent;

  LineReader reader(fd, now);
  std::string line;
  switch (reader.read_line(line, kFirstLineLimit, now() + first_line_timeout)) {
    case LineReader::Got::Line:
      break;
    case LineReader::Got::Error:
      return fail(sys::error_text(reader.error()));
    case LineReader::Got::End:
    case LineReader::Got::TooLong:  // an oversized line cannot be "ready"
      return {};
  }
  if (!valid_utf8(line)) return fail(kNotUtf8);
  auto first = parse_event(line);
  if (!first || !std::holds_alternative<Ready>(*first)) return {};

  // Subscribed: from now on reads wait for as long as the daemon is quiet.
  if (auto set = sys::set_receive_timeout(fd, std::nullopt); !set) {
    return fail(sys::error_text(set.error()));
  }
  if (on_ready) on_ready();
  deliver(sink, *first);

  while (true) {
    switch (reader.read_line(line, kLineLimit, std::nullopt)) {
      case LineReader::Got::Line:
        if (!valid_utf8(line)) return fail(kNotUtf8);
        if (auto event = parse_event(line)) deliver(sink, *event);
        break;
      case LineReader::Got::TooLong:
        // Skipped like any line that does not parse.
        switch (reader.skip_line()) {
          case LineReader::Got::Error:
            return fail(sys::error_text(reader.error()));
          case LineReader::Got::End:
            return {};
          default:
            break;
        }
        break;
      case LineReader::Got::End:
        return {};
      case LineReader::Got::Error:
        return fail(sys::error_text(reader.error()));
    }
  }
}

void run(Sink& sink, const std::filesystem::path& socket, Duration first_line_timeout,
         Duration base_delay, std::stop_token stop) {
  unsigned failures = 0;       // failed attempts in a row
  bool offline_told = false;   // the sink heard `offline` in this outage

  // A stop request shuts the open connection down, which ends a read that
  // is waiting for the daemon.
  std::mutex open_mutex;
  int open_fd = -1;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(open_mutex);
    if (open_fd >= 0) sys::shutdown_both(open_fd);
  });

  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;

  while (!stop.stop_requested()) {
    bool reached_ready = false;
    // A daemon that does not accept gets as long as a first line would.
    if (auto stream = sys::connect_unix(socket, first_line_timeout)) {
      {
        std::lock_guard lock(open_mutex);
        open_fd = stream->get();
      }
      // Not a word to a daemon of another user, or one in a home that
      // others can change: that is a failed attempt.
      if (!stop.stop_requested() && !socket_distrust(socket.parent_path(), stream->get())) {
        (void)serve(stream->get(), sink, first_line_timeout, [&] {
          reached_ready = true;
          failures = 0;
          offline_told = false;
        });
      }
      std::lock_guard lock(open_mutex);
      open_fd = -1;
    }

    to_sink([&] { sink.down(); });
    if (!reached_ready) {
      if (failures < std::numeric_limits<unsigned>::max()) ++failures;
      if (failures >= kOfflineAfter && !offline_told) {
        offline_told = true;
        to_sink([&] { sink.offline(); });
      }
    }

    std::unique_lock lock(sleep_mutex);
    sleeper.wait_for(lock, stop, delay_after(failures, base_delay), [] { return false; });
  }
}

void spawn_with(std::shared_ptr<Sink> sink, std::filesystem::path socket,
                Duration first_line_timeout, Duration base_delay) {
  spawn_thread([sink = std::move(sink), socket = std::move(socket), first_line_timeout,
                base_delay] {
    run(*sink, socket, first_line_timeout, base_delay, std::stop_token{});
  });
}

void spawn(std::shared_ptr<Sink> sink, std::filesystem::path socket) {
  spawn_with(std::move(sink), std::move(socket), kFirstLineTimeout, kBaseDelay);
}

}  // namespace quarn::link
