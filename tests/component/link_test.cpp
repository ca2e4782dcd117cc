// The event link against the fake daemon: one subscription (`serve`) over a
// socket pair, and the link thread's attempts, back-off and offline rule.
// Time-outs and delays are scaled down; the real ones are checked in the
// unit test of the schedule.

#include "daemon/link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/fed_socket.hpp"
#include "support/stuck_listener.hpp"
#include "support/support.hpp"
#include "util/guarded.hpp"

namespace quarn::link {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeConnection;
using quarn::testing::FakeDaemon;
using quarn::testing::FedSocket;
using quarn::testing::poll_until;
using quarn::testing::StuckListener;
using quarn::testing::TempDir;
namespace fake = quarn::testing::fake;
using Calls = std::vector<std::string>;

// Writes down every call, in order, as a short text.
class RecordingSink : public Sink {
 public:
  // Runs on each `offline`, before it is recorded.
  std::function<void()> on_offline;

  void up(std::uint16_t port) override { add("up " + std::to_string(port)); }
  void summary(const Summary& s) override {
    std::string text = "summary " + std::to_string(s.working);
    for (const auto& w : s.waiting) text += " " + w.sid + ":" + w.label;
    add(text);
  }
  void notify(const std::string& sid, const std::string& title, const std::string& body) override {
    add("notify " + sid + "|" + title + "|" + body);
  }
  void offline() override {
    if (on_offline) on_offline();
    add("offline");
  }
  Calls calls() const { return calls_.copy(); }
  std::size_t count() const {
    return calls_.with_lock([](const Calls& c) { return c.size(); });
  }

 private:
  void add(std::string call) {
    calls_.with_lock([&](Calls& c) { c.push_back(std::move(call)); });
  }
  Guarded<Calls> calls_;
};

// ---- one subscription over a socket pair ----------------------------------

struct Served {
  Status status;
  bool reached_ready = false;
  Calls calls;
  std::string request;
};

// Runs `serve` on one end of a socket pair whose other end has written
// `stream` and then closed (unless `keep_open`).
Served serve_stream(const std::string& stream, Duration first_line = 2s) {
  FedSocket fed(stream);
  EXPECT_TRUE(fed.ok());
  RecordingSink sink;
  Served out;
  out.status = serve(fed.near_end(), sink, first_line, [&] { out.reached_ready = true; });
  fed.join();
  char buf[64];
  ssize_t n = ::recv(fed.far_end(), buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) out.request.assign(buf, static_cast<std::size_t>(n));
  out.calls = sink.calls();
  return out;
}

std::string padded_ready(std::size_t size) {
  std::string line = R"({"t":"ready","port":4000})";
  line.resize(size, ' ');
  return line;
}

TEST(Serve, FirstLineMustBeReady) {
  struct Case {
    const char* name;
    std::string stream;
    bool ready;
  };
  const Case cases[] = {
      {"closed at once", "", false},
      {"summary first", "{\"t\":\"summary\",\"summary\":{\"working\":1,\"waiting\":[]}}\n"
                        "{\"t\":\"ready\",\"port\":4000}\n", false},
      {"notify first", "{\"t\":\"notify\",\"sid\":\"a\",\"title\":\"b\",\"body\":\"c\"}\n", false},
      {"not JSON", "hello\n{\"t\":\"ready\",\"port\":4000}\n", false},
      {"port out of range", "{\"t\":\"ready\",\"port\":70000}\n", false},
      {"ready", "{\"t\":\"ready\",\"port\":4000}\n", true},
      {"ready without line feed", "{\"t\":\"ready\",\"port\":4000}", true},
      {"ready, line feed at the bound", padded_ready(kFirstLineLimit - 1) + "\n", true},
      {"ready, one byte over the bound", padded_ready(kFirstLineLimit) + "\n", false},
      {"ready, no line feed, over the bound", padded_ready(kFirstLineLimit + 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve_stream(c.stream);
    EXPECT_TRUE(served.status.has_value()) << served.status.error();
    EXPECT_EQ(served.reached_ready, c.ready);
    EXPECT_EQ(served.calls, c.ready ? Calls{"up 4000"} : Calls{});
    EXPECT_EQ(served.request, kSubscribe);
  }
}

TEST(Serve, FirstLineNotUtf8IsAReadError) {
  auto served = serve_stream("{\"t\":\"ready\",\"port\":4000,\"x\":\"\xC3\x28\"}\n");
  EXPECT_FALSE(served.status.has_value());
  EXPECT_FALSE(served.reached_ready);
  EXPECT_EQ(served.calls, Calls{});
}

TEST(Serve, SilentDaemonEndsTheAttemptAfterTheFirstLineTimeOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  RecordingSink sink;
  bool ready = false;
  auto start = std::chrono::steady_clock::now();
  auto status = serve(fds[0], sink, 100ms, [&] { ready = true; });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), std::strerror(EAGAIN));
  EXPECT_FALSE(ready);
  EXPECT_EQ(sink.count(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Serve, LaterLinesAreDeliveredOrSkipped) {
  std::string long_line = R"({"t":"notify","sid":"x","title":"t","body":")";
  long_line.append(kLineLimit, 'a');
  long_line += "\"}";
  auto served = serve_stream(
      "{\"t\":\"ready\",\"port\":4000}\n"
      "{\"t\":\"summary\",\"summary\":{\"working\":2,\"waiting\":[{\"sid\":\"s1\",\"label\":\"api\"}]}}\n"
      "not json at all\n"
      "\n"
      "{\"t\":\"summary\"}\n"
      "{\"t\":\"summary\",\"summary\":{\"working\":1,\"waiting\":[{\"sid\":\"s1\"}]}}\n"
      "{\"t\":\"bogus\",\"port\":1}\n"
      "{\"t\":\"notify\",\"sid\":\"s1\",\"title\":\"T\"}\n" +
      long_line + "\n" +
      "{\"t\":\"ready\",\"port\":4001}\n"
      "{\"t\":\"notify\",\"sid\":\"s1\",\"title\":\"Done\",\"body\":\"“api” is waiting\"}\n"
      "{\"t\":\"summary\",\"summary\":{\"working\":0,\"waiting\":[]}}");
  EXPECT_TRUE(served.status.has_value());
  EXPECT_TRUE(served.reached_ready);
  EXPECT_EQ(served.calls, (Calls{"up 4000", "summary 2 s1:api", "up 4001",
                                 "notify s1|Done|“api” is waiting", "summary 0"}));
}

TEST(Serve, LineNotUtf8EndsTheSubscription) {
  auto served = serve_stream(
      "{\"t\":\"ready\",\"port\":4000}\n"
      "\xFF\xFE garbage\n"
      "{\"t\":\"notify\",\"sid\":\"s1\",\"title\":\"T\",\"body\":\"B\"}\n");
  ASSERT_FALSE(served.status.has_value());
  EXPECT_TRUE(served.reached_ready);
  EXPECT_EQ(served.calls, Calls{"up 4000"});
}

TEST(Serve, SinkExceptionsDoNotEndTheSubscription) {
  struct Throwing : RecordingSink {
    void summary(const Summary&) override { throw std::runtime_error("badge failed"); }
  } sink;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string stream =
      "{\"t\":\"ready\",\"port\":1}\n{\"t\":\"summary\",\"summary\":{\"working\":0,\"waiting\":[]}}\n"
      "{\"t\":\"ready\",\"port\":2}\n";
  ASSERT_EQ(::send(fds[1], stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_TRUE(serve(fds[0], sink, 1s, {}).has_value());
  EXPECT_EQ(sink.calls(), (Calls{"up 1", "up 2"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- the link thread against the fake daemon -------------------------------

constexpr Duration kFirstLine = 150ms;
constexpr Duration kBase = 20ms;

// The link thread, stopped and joined when the object goes away. Declare it
// after the fake daemon so that it stops first.
// Once "ready" has come, reads wait for as long as the daemon is quiet. The
// clock leaves the first line only a microsecond (the line is already
// waiting, so it is read): a time-out still set after "ready" would end the
// next read at once, long before the test writes the next event.
TEST(Serve, AfterReadyReadsWaitWithoutLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string ready = "{\"t\":\"ready\",\"port\":4000}\n";
  ASSERT_EQ(::write(fds[1], ready.data(), ready.size()), static_cast<ssize_t>(ready.size()));

  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> calls{0};
  auto clock = [&] { return calls++ == 0 ? t0 : t0 + kFirstLine - 1us; };
  RecordingSink sink;
  Status status;
  std::thread server([&] { status = serve_with_clock(fds[0], sink, kFirstLine, {}, clock); });

  EXPECT_TRUE(poll_until([&] { return sink.count() == 1; }, 10s, 5ms));
  const std::string summary = "{\"t\":\"summary\",\"summary\":{\"working\":2,\"waiting\":[]}}\n";
  EXPECT_EQ(::write(fds[1], summary.data(), summary.size()), static_cast<ssize_t>(summary.size()));
  EXPECT_TRUE(poll_until([&] { return sink.count() == 2; }, 10s, 5ms));
  ::shutdown(fds[1], SHUT_RDWR);
  server.join();
  EXPECT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(sink.calls(), (Calls{"up 4000", "summary 2"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

class LinkThread {
 public:
  LinkThread(Sink& sink, std::filesystem::path socket, Duration first_line = kFirstLine,
             Duration base = kBase)
      : thread_([&sink, socket = std::move(socket), first_line, base](std::stop_token stop) {
          run(sink, socket, first_line, base, stop);
        }) {}

 private:
  std::jthread thread_;
};

struct LinkTest : ::testing::Test {
  TempDir home;
  std::filesystem::path sock = home / "daemon.sock";
  RecordingSink sink;

  bool wait_for(const std::function<bool()>& done) { return poll_until(done, 10s, 5ms); }
};

// A daemon that hangs without accepting fills its queue: each connect gives
// up after the first-line time-out, and the link goes offline as with a
// silent daemon instead of hanging in its first connect.
TEST_F(LinkTest, DaemonThatNeverAcceptsGoesOffline) {
  // Declared first, so it ends last: a connect still waiting without the
  // limit would be woken by the listener closing, not hang the test.
  std::optional<LinkThread> link;
  StuckListener stuck(sock);
  ASSERT_TRUE(stuck.ok());
  link.emplace(sink, sock, 100ms, 10ms);
  ASSERT_TRUE(wait_for([&] { return sink.count() >= 1; }));
  EXPECT_EQ(sink.calls(), Calls{"offline"});
}

TEST_F(LinkTest, SilentDaemonGivesOneOfflineAfterTheThirdAttempt) {
  FakeDaemon daemon(sock, fake::silent());
  std::vector<std::size_t> attempts_at_offline;
  sink.on_offline = [&] { attempts_at_offline.push_back(daemon.connections()); };
  LinkThread link(sink, sock);

  ASSERT_TRUE(wait_for([&] { return daemon.connections() >= 6; }));
  EXPECT_EQ(sink.calls(), Calls{"offline"});
  EXPECT_EQ(attempts_at_offline, std::vector<std::size_t>{3});
  auto requests = daemon.requests();
  ASSERT_GE(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r, kSubscribe);
}

TEST_F(LinkTest, MissingSocketCountsAsFailedAttempts) {
  LinkThread link(sink, sock);
  ASSERT_TRUE(wait_for([&] { return sink.count() >= 1; }));
  // Further failures do not repeat the signal: once the daemon appears the
  // next call is "up".
  FakeDaemon daemon(sock, fake::events({R"({"t":"ready","port":4000})"}, true));
  ASSERT_TRUE(wait_for([&] { return sink.count() >= 2; }));
  EXPECT_EQ(sink.calls(), (Calls{"offline", "up 4000"}));
}

TEST_F(LinkTest, SummaryBeforeReadyFailsTheAttempt) {
  FakeDaemon daemon(sock, fake::events({R"({"t":"summary","summary":{"working":1,"waiting":[]}})",
                                        R"({"t":"ready","port":4000})"},
                                       true));
  std::vector<std::size_t> attempts_at_offline;
  sink.on_offline = [&] { attempts_at_offline.push_back(daemon.connections()); };
  LinkThread link(sink, sock);
  ASSERT_TRUE(wait_for([&] { return daemon.connections() >= 5; }));
  EXPECT_EQ(sink.calls(), Calls{"offline"});
  EXPECT_EQ(attempts_at_offline, std::vector<std::size_t>{3});
}

// Two failures, then a subscription that ends after "ready": the count starts
// again, so only the third failure after it is an outage.
TEST_F(LinkTest, StreamClosedAfterReadyIsNoFailure) {
  using Clock = std::chrono::steady_clock;
  Guarded<std::vector<Clock::time_point>> accepted;
  auto stamp = [&](FakeConnection&) {
    accepted.with_lock([](auto& v) { v.push_back(Clock::now()); });
  };
  auto then = [&](quarn::testing::Script script) {
    return [stamp, script](FakeConnection& c) {
      stamp(c);
      script(c);
    };
  };
  FakeDaemon daemon(sock, then(fake::close_after("")));
  daemon.then(then(fake::close_after("")));
  daemon.then(then(fake::close_after("")));
  daemon.then(then(fake::events({R"({"t":"ready","port":4000})"})));  // then closes
  std::vector<std::size_t> attempts_at_offline;
  sink.on_offline = [&] { attempts_at_offline.push_back(daemon.connections()); };
  LinkThread link(sink, sock, kFirstLine, 50ms);

  ASSERT_TRUE(wait_for([&] { return sink.count() >= 2; }));
  EXPECT_EQ(sink.calls(), (Calls{"up 4000", "offline"}));
  EXPECT_EQ(attempts_at_offline, std::vector<std::size_t>{6});
  // The attempt after the closed subscription waited the base delay.
  auto times = accepted.copy();
  ASSERT_GE(times.size(), 4u);
  EXPECT_GE(times[3] - times[2], 50ms);
}

TEST_F(LinkTest, AttemptsFollowTheBackOffSchedule) {
  using Clock = std::chrono::steady_clock;
  Guarded<std::vector<Clock::time_point>> accepted;
  FakeDaemon daemon(sock, [&](FakeConnection&) {
    accepted.with_lock([](auto& v) { v.push_back(Clock::now()); });
  });
  LinkThread link(sink, sock, kFirstLine, 10ms);
  ASSERT_TRUE(wait_for([&] { return accepted.copy().size() >= 9; }));
  auto times = accepted.copy();
  // The pause after the n-th failure in a row, scaled: 1,1,1,2,4,5,5,5 × 10 ms.
  for (unsigned n = 1; n < 9; ++n) {
    SCOPED_TRACE(n);
    EXPECT_GE(times[n] - times[n - 1], delay_after(n, 10ms));
  }
  EXPECT_EQ(sink.calls(), Calls{"offline"});
}

TEST_F(LinkTest, EventsFlowAndASecondReadyCallsUpAgain) {
  FakeDaemon daemon(sock);  // held open after the request; the test writes
  LinkThread link(sink, sock);
  ASSERT_TRUE(wait_for([&] { return daemon.connection(0) != nullptr && daemon.requests().size() == 1; }));
  auto conn = daemon.connection(0);
  ASSERT_TRUE(conn);
  conn->send("{\"t\":\"ready\",\"port\":4000}\n");
  ASSERT_TRUE(wait_for([&] { return sink.count() == 1; }));
  conn->send("{\"t\":\"summary\",\"summary\":{\"working\":3,\"waiting\":[{\"sid\":\"a\",\"label\":\"A\"},"
             "{\"sid\":\"b\",\"label\":\"B\"}]}}\n{\"t\":\"ready\",");
  conn->send("\"port\":4001}\n{\"t\":\"nope\"}\n{\"t\":\"notify\",\"sid\":\"a\",\"title\":\"T\",\"body\":\"B\"}\n");
  ASSERT_TRUE(wait_for([&] { return sink.count() == 4; }));
  EXPECT_EQ(sink.calls(), (Calls{"up 4000", "summary 3 a:A b:B", "up 4001", "notify a|T|B"}));
  EXPECT_EQ(daemon.connections(), 1u);
  EXPECT_EQ(daemon.requests(), Calls{std::string(kSubscribe)});
}

TEST_F(LinkTest, InvalidUtf8EndsTheSubscriptionAndTheLinkComesBack) {
  FakeDaemon daemon(sock, fake::events({R"({"t":"ready","port":4001})"}, true));
  daemon.then(fake::events({R"({"t":"ready","port":4000})", "\xC0\xAF",
                            R"({"t":"notify","sid":"s","title":"t","body":"b"})"},
                           true));
  LinkThread link(sink, sock);
  ASSERT_TRUE(wait_for([&] { return sink.count() >= 2; }));
  EXPECT_EQ(sink.calls(), (Calls{"up 4000", "up 4001"}));
  EXPECT_EQ(daemon.connections(), 2u);
}

TEST_F(LinkTest, SpawnWithRunsTheLinkOnItsOwnThread) {
  auto shared = std::make_shared<RecordingSink>();
  FakeDaemon daemon(sock, fake::events({R"({"t":"ready","port":4100})"}, true));
  // The thread lives as long as the process; it owns its share of the sink.
  spawn_with(shared, sock, kFirstLine, 10ms);
  ASSERT_TRUE(wait_for([&] { return shared->count() >= 1; }));
  EXPECT_EQ(shared->calls(), Calls{"up 4100"});
}

}  // namespace
}  // namespace quarn::link
