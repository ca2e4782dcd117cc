/*
 * Serves a Unix stream socket from threads of the test process. An acceptor thread polls the
 * listener and a stop pipe, and each accepted connection gets a worker thread running the next
 * queued script or else the default. Scripts read newline-ended requests, which are recorded in
 * the daemon, and write replies. Their reads and pauses also watch the stop pipe, so stop() can
 * wake every blocked thread by closing its write end. mutex_ guards the script queue, the default,
 * the request record, the connection list and the workers.
 */
#include "support/fake_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarn::testing {

namespace {

// Adds errno's text to the exception, so a failed socket, bind, listen or pipe call throws out of
// the constructor.
[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string("fake daemon: ") + what + ": " + std::strerror(errno));
}

}  // namespace

// ---- FakeConnection --------------------------------------------------------

FakeConnection::FakeConnection(int fd, int stop_fd, FakeDaemon& daemon)
    : fd_(fd), stop_fd_(stop_fd), daemon_(daemon) {}

FakeConnection::~FakeConnection() { ::close(fd_); }

// The stop pipe is checked first, so a stop wins when client data is ready too. A timeout of -1
// waits forever, and a poll failure other than EINTR reports Timeout. Any event on the client,
// including hang-up, counts as Client, and the following recv tells data from an end.
FakeConnection::Wake FakeConnection::wait(int timeout_ms) {
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wake::Timeout;
    if (fds[0].revents) return Wake::Stop;
    return Wake::Client;
  }
}

// Bytes past the first line feed stay in pending_ for the next call. For example, "a\nb" arriving
// in one recv returns "a" and keeps "b".
std::optional<std::string> FakeConnection::read_request() {
  while (true) {
    auto feed = pending_.find('\n');
    if (feed != std::string::npos) {
      std::string line = pending_.substr(0, feed + 1);
      pending_.erase(0, feed + 1);
      // The line is recorded before its line feed is dropped, which is why requests() entries end
      // in '\n'.
      daemon_.record(line);
      line.pop_back();
      return line;
    }
    if (wait(-1) == Wake::Stop) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client hung up, and any failure other than EINTR is treated the same. A
    // partial line left in pending_ is never returned.
    if (n <= 0) {
      client_gone_ = true;
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool FakeConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a hung-up peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      client_gone_ = true;
      return false;
    }
    // Short writes loop until every byte is out.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakeConnection::send_each_byte(std::string_view bytes, std::chrono::milliseconds gap) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!send(bytes.substr(i, 1))) return false;
    // There is no pause after the last byte, so a three-byte answer with a 10 ms gap spends about
    // 20 ms pausing.
    if (gap.count() > 0 && i + 1 < bytes.size() && !pause(gap)) return false;
  }
  return true;
}

void FakeConnection::trickle(std::string_view piece, std::chrono::milliseconds every,
                             const std::function<void()>& after_each) {
  while (send(piece)) {
    if (after_each) after_each();
    if (!pause(every)) return;
  }
}

// The deadline is fixed on the steady clock and each round waits only for what is left, so
// draining client data never lengthens the pause.
bool FakeConnection::pause(std::chrono::milliseconds time) {
  auto deadline = std::chrono::steady_clock::now() + time;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    switch (wait(static_cast<int>(left.count()))) {
      case Wake::Timeout:
        return true;
      case Wake::Stop:
        return false;
      case Wake::Client: {
        // Anything the client sends now is drained; an end of stream or an
        // error means it is gone.
        char buf[4096];
        // MSG_DONTWAIT keeps the drain from blocking past the deadline.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          client_gone_ = true;
          return false;
        }
        break;
      }
    }
  }
}

// Hour-long pauses repeat, so this returns only after a hang-up or a stop.
void FakeConnection::hold() {
  while (pause(std::chrono::hours(1))) {
  }
}

// shutdown, unlike close, leaves fd_ valid for the worker still using it. The descriptor is closed
// when the last reference goes.
void FakeConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

// ---- FakeDaemon ------------------------------------------------------------

FakeDaemon::FakeDaemon(std::filesystem::path socket, Script default_script)
    : socket_(std::move(socket)), default_(std::move(default_script)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A zero byte must fit after the path, so with Linux's 108-byte sun_path the longest path
  // accepted is 107 bytes.
  if (socket_.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.native().size());
  ::unlink(socket_.c_str());

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 128) != 0) die("listen");
  int pipe_fds[2];
  // The read end is shared by the acceptor and every connection's waits.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
  stop_read_ = pipe_fds[0];
  stop_write_ = pipe_fds[1];
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() { stop(); }

// The acceptor is joined first, so no worker is added afterwards. Open connections are then shut
// down so blocked workers see an end. The listener and the pipe's read end are closed only after
// the workers are joined, because workers poll that read end.
void FakeDaemon::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Closing the write end wakes every poll on the read end, for good.
  ::close(stop_write_);
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : open_) {
      if (auto conn = weak.lock()) ::shutdown(conn->fd_, SHUT_RDWR);
    }
    // Workers are joined outside the lock, because a worker calling record would otherwise wait on
    // mutex_ forever.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listen_fd_);
  ::close(stop_read_);
  ::unlink(socket_.c_str());
}

void FakeDaemon::then(Script script) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(script));
}

void FakeDaemon::set_default(Script script) {
  std::lock_guard lock(mutex_);
  default_ = std::move(script);
}

std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// This counts closed connections too, because entries are never removed from open_.
std::size_t FakeDaemon::connections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::shared_ptr<FakeConnection> FakeDaemon::connection(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < open_.size() ? open_[index].lock() : nullptr;
}

void FakeDaemon::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void FakeDaemon::accept_loop() {
  while (true) {
    pollfd fds[2] = {{stop_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any event on the stop pipe, or a poll failure other than EINTR, ends the loop. A failed
    // accept is skipped.
    if (n < 0 || fds[0].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<FakeConnection>(fd, stop_read_, *this);
    std::lock_guard lock(mutex_);
    // Finished workers are joined as we go, so a long run of connections
    // does not pile up threads.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // The default is copied so it serves later connections, while a queued script is used once.
    Script script = default_;
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    }
    open_.push_back(conn);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The worker owns `conn`, and open_ keeps only a weak pointer to it.
    std::thread thread([conn = std::move(conn), script = std::move(script), done]() mutable {
      if (script) {
        script(*conn);
      } else {
        conn->read_request();
        conn->hold();
      }
      // The last reference closes the socket; the test thread may still
      // hold one for a moment through `connection`.
      conn.reset();
      // The flag is set last, so erase_if joins only threads that have already released the
      // connection.
      done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  }
}

// ---- ready-made scripts ----------------------------------------------------

namespace fake {

Script reply(std::string bytes) {
  return [bytes = std::move(bytes)](FakeConnection& c) {
    // A client that hangs up before a full line gets no write. The close follows when the worker
    // drops its reference.
    if (c.read_request()) c.send(bytes);
  };
}

Script reply_each_byte(std::string bytes) {
  return [bytes = std::move(bytes)](FakeConnection& c) {
    if (c.read_request()) c.send_each_byte(bytes);
  };
}

Script silent() {
  return [](FakeConnection& c) {
    if (c.read_request()) c.hold();
  };
}

Script trickle(std::string piece, std::chrono::milliseconds every) {
  return [piece = std::move(piece), every](FakeConnection& c) {
    if (c.read_request()) c.trickle(piece, every);
  };
}

Script close_after(std::string bytes) {
  return [bytes = std::move(bytes)](FakeConnection& c) {
    // With empty `bytes`, the connection closes right after the request without any write.
    if (c.read_request() && !bytes.empty()) c.send(bytes);
  };
}

Script send_bytes(std::size_t count, char fill, std::string tail) {
  return [count, fill, tail = std::move(tail)](FakeConnection& c) {
    if (!c.read_request()) return;
    if (c.send(std::string(count, fill)) && c.send(tail)) c.hold();
  };
}

Script events(std::vector<std::string> lines, bool hold_after) {
  return [lines = std::move(lines), hold_after](FakeConnection& c) {
    if (!c.read_request()) return;
    for (const auto& line : lines) {
      // Sending stops at the first failed write, without holding.
      if (!c.send(line + "\n")) return;
    }
    if (hold_after) c.hold();
  };
}

}  // namespace fake

}  // namespace quarn::testing
