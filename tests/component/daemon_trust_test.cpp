// Who may answer on daemon.sock: from outside, a listener of another user
// (a child that becomes "nobody" before it listens) and homes that others
// can change. Neither gets a request; ping, login code, event link and the
// start's check all refuse them, with the texts the user then reads.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/link.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "daemon/trust.hpp"
#include "support/fake_daemon.hpp"
#include "support/support.hpp"
#include "util/guarded.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarn::testing::FakeDaemon;
using quarn::testing::poll_until;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
namespace fake = quarn::testing::fake;

constexpr uid_t kNobody = 65534;

// One line that reads as a ping reply, a login code and a "ready" at once.
constexpr char kAnswer[] = "{\"t\":\"ready\",\"port\":4000,\"ok\":true,\"code\":\"abc\",\"pid\":1}\n";

// A listener on `socket` whose process runs as `uid`: a child binds as this
// (root) test, becomes `uid`, listens, and answers every connection with
// kAnswer, then waits for the client to go. What it receives comes back up
// a pipe.
class ListenerOf {
 public:
  ListenerOf(const fs::path& socket, uid_t uid) : socket_(socket) {
    int ready[2], got[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(got, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) serve(socket, uid, ready[1], got[1]);  // never returns
    ::close(ready[1]);
    ::close(got[1]);
    got_ = got[0];
    ::fcntl(got_, F_SETFL, O_NONBLOCK);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'r';
    ::close(ready[0]);
  }
  ~ListenerOf() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(got_);
    ::unlink(socket_.c_str());
  }
  bool listening() const { return ok_; }
  // Everything the clients sent so far.
  std::string received() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(got_, buf, sizeof buf)) > 0) received_.append(buf, static_cast<size_t>(n));
    return received_;
  }

 private:
  // The child: system calls only.
  [[noreturn]] static void serve(const fs::path& socket, uid_t uid, int ready, int got) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    if (::listen(s, 16) != 0) ::_exit(4);  // the peer's user is taken here
    if (::write(ready, "r", 1) != 1) ::_exit(5);
    while (true) {
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) {
        char buf[512];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0 && ::write(got, buf, static_cast<size_t>(n)) < 0) ::_exit(6);
      }
      (void)::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      char b;
      while (::read(c, &b, 1) > 0) {
      }
      ::close(c);
    }
  }

  fs::path socket_;
  pid_t pid_ = -1;
  int got_ = -1;
  bool ok_ = false;
  std::string received_;
};

// Counts what the event link hands on.
class CountingSink : public link::Sink {
 public:
  void up(std::uint16_t) override { ++ups; }
  void summary(const link::Summary&) override {}
  void notify(const std::string&, const std::string&, const std::string&) override {}
  void offline() override { ++offlines; }
  void down() override { ++downs; }
  std::atomic<int> ups{0}, offlines{0}, downs{0};
};

// Runs the link on `socket` (short time-outs) until `done` holds for its
// sink or 20 s have passed; stops it and returns whether `done` held.
bool link_until(const fs::path& socket, const std::function<bool(const CountingSink&)>& done,
                CountingSink& sink) {
  std::stop_source stop;
  std::thread t([&] { link::run(sink, socket, 1000ms, 20ms, stop.get_token()); });
  bool held = poll_until([&] { return done(sink); }, 20s);
  stop.request_stop();
  t.join();
  return held;
}

TEST(DaemonTrust, AListenerOfAnotherUserHearsNothingAndIsBelievedInNothing) {
  struct Case {
    uid_t uid;
    bool trusted;
  };
  for (const Case c : {Case{::getuid(), true}, Case{kNobody, false}}) {
    SCOPED_TRACE("listener uid " + std::to_string(c.uid));
    TempDir home;
    ListenerOf listener(home / "daemon.sock", c.uid);
    ASSERT_TRUE(listener.listening());

    auto checked = ping_checked(home.path());
    auto minted = mint_login_in(home.path());
    CountingSink sink;
    if (c.trusted) {
      ASSERT_TRUE(checked);
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ((*checked)->port, 4000);
      ASSERT_TRUE(minted) << minted.error();
      EXPECT_EQ(minted->code, "abc");
      EXPECT_TRUE(link_until(home / "daemon.sock", [](const CountingSink& s) { return s.ups > 0; }, sink));
      EXPECT_NE(listener.received().find("{\"op\":\"ping\"}\n"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), Distrust::ForeignPeer);
    EXPECT_FALSE(ping_in(home.path()));
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error(), "another user's process answers on the daemon socket");
    // Three refused attempts make the link offline; it never came up.
    EXPECT_TRUE(link_until(home / "daemon.sock", [](const CountingSink& s) { return s.offlines > 0; }, sink));
    EXPECT_EQ(sink.ups, 0);
    EXPECT_GE(sink.downs, 3);
    // The launch's takeover says so instead of starting a second daemon.
    {
      ScopedEnv q("QUARN_HOME", home.path().string());
      auto outcome = takeover("build-1", "/usr/bin/node");
      auto* failed = std::get_if<Failed>(&outcome);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->message, "A process of another user answers on " + home.path().string() +
                                     "/daemon.sock, so Quarn doesn't talk to it. Stop it, then open Quarn again.");
    }
    EXPECT_EQ(listener.received(), "") << "a request went to another user's process";
  }
}

TEST(DaemonTrust, AHomeThatOthersCanChangeIsRefused) {
  struct Case {
    const char* what;
    unsigned mode;
    uid_t owner;
    std::optional<Distrust> expect;
  };
  const Case cases[] = {
      {"private", 0700, ::getuid(), std::nullopt},
      {"readable by all", 0755, ::getuid(), std::nullopt},
      {"group writable", 0770, ::getuid(), Distrust::HomeShared},
      {"writable by others", 0702, ::getuid(), Distrust::HomeShared},
      {"sticky and open", 01777, ::getuid(), Distrust::HomeShared},
      {"another user's", 0700, kNobody, Distrust::HomeNotOwned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path home = root / "home";
    fs::create_directory(home);
    FakeDaemon daemon(home / "daemon.sock", fake::reply(kAnswer));
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(home.c_str(), c.owner, static_cast<gid_t>(-1)), 0);

    EXPECT_EQ(home_distrust(home), c.expect);
    auto checked = ping_checked(home);
    auto minted = mint_login_in(home);
    if (!c.expect) {
      ASSERT_TRUE(checked);
      EXPECT_TRUE(checked->has_value());
      EXPECT_TRUE(minted) << minted.error();
      EXPECT_EQ(daemon.requests().size(), 2u);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *c.expect);
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error(), distrust_reason(*c.expect));
    EXPECT_TRUE(daemon.requests().empty());
  }
}

TEST(DaemonTrust, TheEventLinkIgnoresADaemonInASharedHome) {
  TempDir root;
  const fs::path home = root / "home";
  fs::create_directory(home);
  FakeDaemon daemon(home / "daemon.sock", fake::events({R"({"t":"ready","port":4000})"}, true));
  ASSERT_EQ(::chmod(home.c_str(), 0775), 0);
  CountingSink sink;
  EXPECT_TRUE(link_until(home / "daemon.sock", [](const CountingSink& s) { return s.offlines > 0; }, sink));
  EXPECT_EQ(sink.ups, 0);
  EXPECT_TRUE(daemon.requests().empty());

  // The same daemon once the home is the user's alone.
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  CountingSink after;
  EXPECT_TRUE(link_until(home / "daemon.sock", [](const CountingSink& s) { return s.ups > 0; }, after));
}

TEST(DaemonTrust, AHomeReachedThroughALinkIsJudgedByTheFolder) {
  TempDir root;
  fs::create_directory(root / "real");
  ASSERT_EQ(::chmod((root / "real").c_str(), 0700), 0);
  fs::create_directory_symlink(root / "real", root / "home");
  FakeDaemon daemon(root / "home" / "daemon.sock", fake::reply(kAnswer));
  EXPECT_TRUE(ping_in(root / "home"));
  ASSERT_EQ(::chmod((root / "real").c_str(), 0777), 0);
  EXPECT_FALSE(ping_in(root / "home"));
}

TEST(DaemonTrust, TheStartTellsTheUserHowToMendTheHome) {
  TempDir root;
  const fs::path home = root / "home";
  fs::create_directory(home);
  FakeDaemon daemon(home / "daemon.sock", fake::reply(kAnswer));
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  ScopedEnv q("QUARN_HOME", home.string());
  auto outcome = takeover("build-1", "/usr/bin/node");
  auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Other users can change " + home.string() +
                                 ", so Quarn doesn't trust what answers there. Make it yours alone with: chmod go-w " +
                                 home.string() + ", then open Quarn again.");
  EXPECT_TRUE(daemon.requests().empty());
}

}  // namespace
}  // namespace quarn
