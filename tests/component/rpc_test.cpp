// The request/reply exchange with a daemon on its socket, against the fake
// daemon: framing, bounds, deadlines and the texts the user gets.

#include "daemon/rpc.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/stuck_listener.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeDaemon;
using testing::StuckListener;
using testing::TempDir;
namespace fake = testing::fake;

// The exact line the fake daemon records for a ping: compact JSON ended by one line feed.
const char* const kPingRequest = "{\"op\":\"ping\"}\n";
// The mint request as recorded, with "op" before "purpose" because keys go out in ascending order.
const char* const kMintRequest = "{\"op\":\"mint-code\",\"purpose\":\"open\"}\n";

// Each test gets a fresh temporary home, and the fake daemon listens at daemon.sock inside it,
// which is where ping_in and mint_login_in look when given that home.
struct RpcTest : ::testing::Test {
  TempDir home;
  std::filesystem::path sock = home / "daemon.sock";

  // Elapsed steady-clock time in fractional seconds, so the time-out cases can bound a call from
  // below and above.
  static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(RpcTest, PingSendsItsLineAndAssemblesAReplyWrittenOneByteAtATime) {
  // The reply arrives one byte per write, so the client has to keep reading until it sees the line
  // feed; the unknown "extra" member is ignored.
  FakeDaemon daemon(sock, fake::reply_each_byte(
                              R"({"ok":true,"port":4321,"pid":77,"build":"0.1.24+abc",)"
                              R"("node":"/usr/bin/node","extra":[1,2]})"
                              "\n"));
  auto info = ping_in(home.path());
  ASSERT_TRUE(info.has_value());
  // PingInfo's members compare in the order build, node, pid, port.
  EXPECT_EQ(*info, (PingInfo{"0.1.24+abc", "/usr/bin/node", 77u, 4321u}));
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{kPingRequest});
}

TEST_F(RpcTest, MintSendsItsLineAndIgnoresDataAfterTheLineFeed) {
  // Everything after the first line feed is junk and must never reach the parser, or the mint
  // would fail.
  FakeDaemon daemon(sock, fake::reply("{\"ok\":true,\"code\":\"aZ09-_\",\"port\":8080}\n"
                                      "this is not JSON {{{\n more"));
  auto link = mint_login_in(home.path());
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(*link, (LoginLink{"aZ09-_", 8080}));
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{kMintRequest});
}

TEST_F(RpcTest, RequestIsCompactWithKeysInAscendingOrder) {
  FakeDaemon daemon(sock, fake::reply("{}\n"));
  // Keys are given out of order here; the object form sorts them and the unindented dump is
  // compact, which is what the daemon receives. The last argument is the limit, in seconds as the
  // time-out cases show.
  nlohmann::json request = {{"purpose", "open"}, {"op", "mint-code"}, {"n", 1}};
  auto reply = rpc(sock, request, 1);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // rpc returns whatever object came back; it does not itself require an "ok" member.
  EXPECT_EQ(*reply, nlohmann::json::object());
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{"{\"n\":1,\"op\":\"mint-code\",\"purpose\":\"open\"}\n"});
}

// A daemon that accepts and never answers: the read waiting when the limit
// runs out fails with the system's own time-out text.
TEST_F(RpcTest, SilentDaemonTimesOutWithTheSystemText) {
  // Accepts the connection and reads, but never writes a reply.
  FakeDaemon daemon(sock, fake::silent());

  // The ping's limit is 1 s and the mint's 2 s: bounded from both sides, so
  // that a changed limit shows.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping_in(home.path()).has_value());
  // Lower bound near 1 s: the ping must wait out its whole limit rather than give up early.
  EXPECT_GE(seconds_since(start), 0.9);
  EXPECT_LE(seconds_since(start), 3.0);

  start = std::chrono::steady_clock::now();
  auto link = mint_login_in(home.path());
  EXPECT_GE(seconds_since(start), 1.9);
  EXPECT_LE(seconds_since(start), 4.0);
  ASSERT_FALSE(link.has_value());
  // The text comes from the operating system's strerror for EAGAIN, which the receive time-out
  // sets; the next line pins the text the user actually sees.
  EXPECT_EQ(link.error(), std::strerror(EAGAIN));
  EXPECT_EQ(link.error(), "Resource temporarily unavailable");

  auto raw = rpc(sock, {{"op", "ping"}}, 1);
  ASSERT_FALSE(raw.has_value());
  // At the rpc level the same failure is an Os error carrying errno itself.
  EXPECT_EQ(raw.error().kind, RpcError::Kind::Os);
  EXPECT_EQ(raw.error().code, EAGAIN);
}

// A daemon that hangs without accepting fills its queue; a connect then
// waits for room. Every exchange still ends within its limit, with the
// system's time-out text.
TEST_F(RpcTest, DaemonThatNeverAcceptsTimesOutAtTheConnect) {
  // Listens but never accepts; ok() being false means the listener could not be set up.
  StuckListener stuck(sock);
  ASSERT_TRUE(stuck.ok());

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping_in(home.path()).has_value());
  // Only an upper bound: the connect wait and the read wait together must stay within the limit.
  EXPECT_LE(seconds_since(start), 5.0);

  start = std::chrono::steady_clock::now();
  auto raw = rpc(sock, {{"op", "ping"}}, 1);
  EXPECT_LE(seconds_since(start), 5.0);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().kind, RpcError::Kind::Os);
  EXPECT_EQ(raw.error().code, EAGAIN);
  EXPECT_EQ(raw.error().message, "Resource temporarily unavailable");

  start = std::chrono::steady_clock::now();
  auto link = mint_login_in(home.path());
  // The mint's bound is twice the others', matching its 2 s limit.
  EXPECT_LE(seconds_since(start), 10.0);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "Resource temporarily unavailable");
}

// A daemon that keeps trickling bytes without a line feed: once the limit has
// passed, the next read does not start. The clock is moved past the limit
// after a few pieces so the case does not wait for real seconds.
TEST_F(RpcTest, TricklingPastTheDeadlineEndsBeforeTheNextRead) {
  // pieces counts the trickled pieces; on the fourth, late flips and the clock below reads 3 s
  // ahead, past the 2 s limit.
  std::atomic<int> pieces{0};
  std::atomic<bool> late{false};
  FakeDaemon daemon(sock, [&](FakeConnection& c) {
    if (!c.read_request()) return;
    // Sends the text a piece at a time, 5 ms apart, calling the lambda after each; with no line
    // feed the reply never completes on its own.
    c.trickle("{\"o", 5ms, [&] {
      if (++pieces == 4) late = true;
    });
  });
  auto clock = [&] {
    return std::chrono::steady_clock::now() + (late ? std::chrono::seconds(3) : 0s);
  };
  // The same exchange with the deadline read from the given clock instead of the real one.
  auto reply = rpc_with_clock(sock, {{"op", "mint-code"}, {"purpose", "open"}}, 2, clock);
  ASSERT_FALSE(reply.has_value());
  // TimedOut rather than Os: the clock check before the next read ends the call, not a socket
  // time-out.
  EXPECT_EQ(reply.error().kind, RpcError::Kind::TimedOut);
  EXPECT_EQ(reply.error().message, "the daemon did not answer in time");
  // At least four pieces arrived, so the deadline passed in the middle of a reply rather than
  // before it began.
  EXPECT_GE(pieces.load(), 4);
}

TEST_F(RpcTest, ReplyBoundIs65536BytesWithoutALineFeed) {
  // Exactly 65536 bytes and then the line feed: still read, and parsed.
  std::string padded = R"({"ok":true,"port":9})";
  // Padded with spaces to exactly kReplyLimit bytes; trailing spaces are valid JSON, so the line
  // still parses, and the line feed is byte 65537.
  padded.resize(kReplyLimit, ' ');
  {
    // Zero fill bytes, then the padded line and its line feed.
    FakeDaemon daemon(sock, fake::send_bytes(0, ' ', padded + "\n"));
    auto info = ping_in(home.path());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->port, 9u);
  }
  // One byte more without a line feed ends the call.
  {
    // kReplyLimit spaces and then "x": 65537 bytes with no line feed, one past the bound.
    FakeDaemon daemon(sock, fake::send_bytes(kReplyLimit, ' ', "x"));
    auto link = mint_login_in(home.path());
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), "reply too long");
    auto raw = rpc(sock, {{"op", "ping"}}, 1);
    ASSERT_FALSE(raw.has_value());
    // Too long a reply is InvalidData, distinct from an OS error or an early close.
    EXPECT_EQ(raw.error().kind, RpcError::Kind::InvalidData);
    EXPECT_FALSE(ping_in(home.path()).has_value());
  }
}

TEST_F(RpcTest, DaemonClosingBeforeTheLineFeed) {
  // An empty reply and a cut-off object both count as the socket closing before the reply, not as
  // bad JSON.
  for (std::string partial : {"", "{\"ok\":tr"}) {
    SCOPED_TRACE(partial);
    FakeDaemon daemon(sock, fake::close_after(partial));
    auto link = mint_login_in(home.path());
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), "socket closed before reply");
    EXPECT_FALSE(ping_in(home.path()).has_value());
    auto raw = rpc(sock, {{"op", "ping"}}, 1);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().kind, RpcError::Kind::UnexpectedEof);
  }
}

TEST_F(RpcTest, ReplyThatIsNotJsonGivesTheParserText) {
  // A plain word, an unclosed object, an object with trailing text, and an empty line; for each,
  // the mint must hand back exactly the parser's own message.
  for (std::string line : {"hello", "{\"ok\":true", "{\"ok\":true} trailing", ""}) {
    SCOPED_TRACE(line);
    FakeDaemon daemon(sock, fake::reply(line + "\n"));
    auto expected = parse_reply(line);
    ASSERT_FALSE(expected.has_value());
    EXPECT_FALSE(expected.error().message.empty());
    auto link = mint_login_in(home.path());
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), expected.error().message);
    EXPECT_FALSE(ping_in(home.path()).has_value());
  }
}

TEST_F(RpcTest, NoDaemonGivesNoAnswerOrTheSystemText) {
  // No socket file at all.
  EXPECT_FALSE(ping_in(home.path()).has_value());
  auto missing = mint_login_in(home.path());
  ASSERT_FALSE(missing.has_value());
  // With no socket file the mint passes on the OS text, while the ping only answers nothing.
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  // Binding creates the socket file at the path; closing the socket leaves that file with no
  // listener, so connects are refused.
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(ping_in(home.path()).has_value());
  auto refused = mint_login_in(home.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Connection refused");
}

TEST_F(RpcTest, DaemonAnswersAreReadThroughTheSocket) {
  // Port out of range: the ping answers, without a port.
  {
    // 70000 does not fit a port, yet the ping still succeeds: only the port is dropped, and the
    // pid is kept.
    FakeDaemon daemon(sock, fake::reply(R"({"ok":true,"port":70000,"pid":5})" "\n"));
    auto info = ping_in(home.path());
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->port.has_value());
    EXPECT_EQ(info->pid, 5u);
  }
  // A refusal carries the daemon's own text.
  {
    // A refusal's error text is handed over verbatim, non-ASCII dash included; the ping treats
    // "ok":false as no answer.
    FakeDaemon daemon(sock, fake::reply(R"({"ok":false,"error":"not now – later"})" "\n"));
    auto link = mint_login_in(home.path());
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), "not now – later");
    EXPECT_FALSE(ping_in(home.path()).has_value());
  }
}

// `ping` and `mint_login` find the daemon through the home of `home_dir`.
TEST_F(RpcTest, PingAndMintUseTheHomeDirectory) {
  // Points the home at the test directory for this scope, which is where ping() and mint_login()
  // find the socket.
  testing::ScopedEnv env("QUARN_HOME", home.path().string());
  EXPECT_EQ(ping(), std::nullopt);
  {
    FakeDaemon daemon(sock, fake::reply(R"({"ok":true,"port":4000})" "\n"));
    EXPECT_EQ(ping(), std::optional<std::uint16_t>(4000));
  }
  {
    FakeDaemon daemon(sock, fake::reply(R"({"ok":true,"port":70000,"pid":3})" "\n"));
    // ping() yields only the port, so a reply without a valid port gives nothing even though the
    // daemon answered.
    EXPECT_EQ(ping(), std::nullopt);
  }
  {
    FakeDaemon daemon(sock, fake::reply(R"({"ok":true,"code":"c0de","port":4000})" "\n"));
    EXPECT_EQ(mint_login(), (LoginLink{"c0de", 4000}));
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{kMintRequest});
  }
}

// ---- reading reply values (no socket) -------------------------------------

TEST(PingInfoFrom, MembersOfTheWrongTypeOrRangeAreAbsent) {
  // A reply text and the PingInfo it should give, or nullopt when the reply as a whole is not
  // accepted.
  struct Case {
    const char* reply;
    std::optional<PingInfo> info;
  };
  // Only "ok" exactly true is accepted, and the reply must be an object. Port 0 to 65535 and pid 0
  // to 4294967295 must be integers; 80.0 and 1e3 count as floats and are dropped. Build and node
  // must be strings, and an empty string is kept. Wrong members are dropped one by one.
  const Case cases[] = {
      {R"({"ok":true})", PingInfo{}},
      {R"({"ok":true,"port":0,"pid":0})", PingInfo{{}, {}, 0u, 0u}},
      {R"({"ok":true,"port":65535,"pid":4294967295})", PingInfo{{}, {}, 4294967295u, 65535u}},
      {R"({"ok":true,"port":65536,"pid":4294967296})", PingInfo{}},
      {R"({"ok":true,"port":-1,"pid":-5})", PingInfo{}},
      {R"({"ok":true,"port":80.0,"pid":1e3})", PingInfo{}},
      {R"({"ok":true,"port":"80","pid":"12"})", PingInfo{}},
      {R"({"ok":true,"build":7,"node":null})", PingInfo{}},
      {R"({"ok":true,"build":"","node":"/n"})", PingInfo{"", "/n", {}, {}}},
      {R"({"ok":false,"port":80})", std::nullopt},
      {R"({"port":80})", std::nullopt},
      {R"({"ok":"true","port":80})", std::nullopt},
      {R"({"ok":1,"port":80})", std::nullopt},
      {R"([{"ok":true}])", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ping_info_from(nlohmann::json::parse(c.reply)), c.info);
  }
}

TEST(LoginLinkFrom, CodeAndPortRulesAndTexts) {
  const char* malformed = "the daemon sent a malformed login code";
  const char* could_not = "could not mint a login code";
  struct Case {
    const char* reply;
    Result<LoginLink> result;
  };
  // The code's characters must be of the kinds in aZ09-_; plus, space, slash, non-ASCII and empty
  // codes fail. A missing or out-of-range port is malformed too. On "ok":false a string error is
  // passed on verbatim, even empty; otherwise the generic text is used. With "ok" missing, a
  // string error is still used.
  const Case cases[] = {
      {R"({"ok":true,"code":"aZ09-_","port":1})", LoginLink{"aZ09-_", 1}},
      {R"({"ok":true,"code":"x","port":65535})", LoginLink{"x", 65535}},
      {R"({"ok":true,"code":"a+b","port":1})", fail(malformed)},
      {R"({"ok":true,"code":"","port":1})", fail(malformed)},
      {R"({"ok":true,"code":"a b","port":1})", fail(malformed)},
      {R"({"ok":true,"code":"ä","port":1})", fail(malformed)},
      {R"({"ok":true,"code":"a/b","port":1})", fail(malformed)},
      {R"({"ok":true,"code":7,"port":1})", fail(malformed)},
      {R"({"ok":true,"code":"abc"})", fail(malformed)},
      {R"({"ok":true,"code":"abc","port":70000})", fail(malformed)},
      {R"({"ok":true,"code":"abc","port":-1})", fail(malformed)},
      {R"({"ok":true,"port":1})", fail(malformed)},
      {R"({"ok":false})", fail(could_not)},
      {R"({"ok":false,"error":"busy"})", fail("busy")},
      {R"({"ok":false,"error":""})", fail("")},
      {R"({"ok":false,"error":5})", fail(could_not)},
      {R"({"error":"no ok"})", fail("no ok")},
      {R"({"ok":"yes","code":"abc","port":1})", fail(could_not)},
      {R"(["ok"])", fail(could_not)},
      {R"(null)", fail(could_not)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(login_link_from(nlohmann::json::parse(c.reply)), c.result);
  }
}

}  // namespace
}  // namespace quarn
