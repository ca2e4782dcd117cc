#pragma once
// A scriptable stand-in for the daemon's Unix socket, served by threads of
// the test process itself.
//
//   TempDir home;
//   FakeDaemon daemon(home / "daemon.sock", fake::reply(R"({"ok":true,"port":4000})" "\n"));
//   auto info = quarn::ping_in(home.path());
//   EXPECT_EQ(daemon.requests(), std::vector<std::string>{"{\"op\":\"ping\"}\n"});
//
// Each accepted connection runs a script (a function of the connection) on
// its own thread. Scripts queued with `then` are used by the connections in
// the order they arrive; once the queue is empty every further connection
// runs the default script. When a script returns, its connection is closed.
//
// Only POSIX and the standard library are used here, so benchmarks can
// build this file too.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::testing {

class FakeDaemon;

// One accepted connection, as its script sees it. `send` may also be called
// from the test's own thread while the script holds the connection open
// (see `FakeDaemon::connection`).
class FakeConnection {
 public:
  FakeConnection(int fd, int stop_fd, FakeDaemon& daemon);
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // Reads the client's request line and records it (line feed included,
  // see `FakeDaemon::requests`). Returns it without the line feed, or
  // nothing when the client hung up first or the daemon is stopping.
  std::optional<std::string> read_request();

  // Writes all of `bytes`; false when the client is gone.
  bool send(std::string_view bytes);
  // Writes `bytes` one byte per write, pausing `gap` between bytes.
  bool send_each_byte(std::string_view bytes,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // Writes `piece` every `every` until the client hangs up or the daemon
  // stops. `after_each` (optional) runs after each piece is written.
  void trickle(std::string_view piece, std::chrono::milliseconds every,
               const std::function<void()>& after_each = {});
  // Stays silent until the client hangs up or the daemon stops.
  void hold();
  // Waits up to `time`; false when the client hung up or the daemon is
  // stopping before that.
  bool pause(std::chrono::milliseconds time);
  // Shuts the connection down now (the client reads the end of the stream).
  void close();

  bool client_gone() const { return client_gone_; }

 private:
  friend class FakeDaemon;
  enum class Wake { Timeout, Client, Stop };
  Wake wait(int timeout_ms);

  int fd_;
  int stop_fd_;
  FakeDaemon& daemon_;
  std::string pending_;  // bytes read past the request's line feed
  bool client_gone_ = false;
};

using Script = std::function<void(FakeConnection&)>;

class FakeDaemon {
 public:
  // Listens on `socket` (an existing file there is replaced) and serves
  // every connection with `default_script` once the queued ones are used.
  // Without a default, connections are read and then held silently.
  explicit FakeDaemon(std::filesystem::path socket, Script default_script = {});
  // Stops: closes the listener and every connection, joins all threads and
  // removes the socket file.
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The next connection that arrives runs `script` (first in, first out).
  void then(Script script);
  void set_default(Script script);

  const std::filesystem::path& socket() const { return socket_; }
  // Every request line received so far, with its line feed, in order.
  std::vector<std::string> requests() const;
  // Number of connections accepted so far.
  std::size_t connections() const;
  // The connection accepted as number `index` (from 0), while it is open;
  // null before it arrives or after its script has returned.
  std::shared_ptr<FakeConnection> connection(std::size_t index) const;

  void stop();

 private:
  friend class FakeConnection;
  void accept_loop();
  void record(std::string request);

  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  bool stopped_ = false;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::deque<Script> queue_;
  Script default_;
  std::vector<std::string> requests_;
  std::vector<std::weak_ptr<FakeConnection>> open_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// Ready-made scripts. Each reads the request first.
namespace fake {
// Answers with `bytes` in one write, then closes.
Script reply(std::string bytes);
// Answers with `bytes` one byte per write, then closes.
Script reply_each_byte(std::string bytes);
// Accepts the request and never answers; holds the connection open.
Script silent();
// Sends `piece` every `every` (never a line feed unless `piece` has one).
Script trickle(std::string piece, std::chrono::milliseconds every);
// Sends `bytes` (possibly none) and closes before any line feed.
Script close_after(std::string bytes);
// Sends `count` copies of `fill`, then `tail`, then holds the connection.
Script send_bytes(std::size_t count, char fill, std::string tail = {});
// Sends each of `lines` followed by a line feed, then closes or holds.
Script events(std::vector<std::string> lines, bool hold_after = false);
}  // namespace fake

}  // namespace quarn::testing
