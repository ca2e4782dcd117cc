// The application's side of the daemon socket and the event link against
// the real reference daemon (daemon-ref/, run by node): who the daemon says
// it is, a login code its web interface takes once, and the event stream
// following a session from working to waiting until the daemon stops.

#include <unistd.h>

#include <csignal>
#include <regex>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/ref_daemon.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "daemon/link.hpp"
#include "support/support.hpp"
#include "util/guarded.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::http;
using testing::HttpReply;
using testing::poll_until;
using testing::RefDaemon;
using testing::ScopedEnv;
namespace fs = std::filesystem;

#define ASSERT_OK(expr)                                   \
  do {                                                    \
    auto ok_ = (expr);                                    \
    ASSERT_TRUE(ok_.has_value()) << #expr ": " << ok_.error(); \
  } while (0)

// The path a process runs, resolved.
std::string exe_of(pid_t pid) {
  return quarn::canonical("/proc/" + std::to_string(pid) + "/exe");
}

TEST(ReferenceDaemon, PingTellsBuildNodePidAndPort) {
  RefDaemon d;
  ASSERT_OK(d.start_from_sources());

  auto info = ping_in(d.home());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->build, testing::kRefBuild);  // the runtime's BUILD, trimmed
  ASSERT_TRUE(info->node);
  EXPECT_EQ(quarn::canonical(*info->node), exe_of(d.pid()));
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(d.pid()));
  ASSERT_TRUE(info->port);
  EXPECT_NE(*info->port, 0);

  // The daemon names itself in the lock and is recognised from its real
  // command line.
  EXPECT_EQ(home_lock_pid(d.home()), static_cast<std::uint32_t>(d.pid()));
  EXPECT_TRUE(pid_is_quarn(static_cast<std::uint32_t>(d.pid())));
  EXPECT_TRUE(stoppable(static_cast<std::uint32_t>(d.pid())));
  auto line = ps_command_line(static_cast<std::uint32_t>(d.pid()));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("/quarn/cli.mjs start")) << *line;

  // `ping` reads the home from the environment.
  {
    ScopedEnv env("QUARN_HOME", d.home().string());
    EXPECT_EQ(ping(), info->port);
  }
  {
    ScopedEnv env("QUARN_HOME", (d.dir() / "elsewhere").string());
    EXPECT_EQ(ping(), std::nullopt);
  }

  // The announced port is the web interface's.
  auto page = http(*info->port, "GET", "/");
  ASSERT_OK(page);
  EXPECT_EQ(page->status, 200);
}

// The bundle the build assembled runs the same daemon on its own node and
// announces the bundle's BUILD.
TEST(ReferenceDaemon, BundledRuntimeAnswersPing) {
  fs::path runtime = testing::build_dir() / "Quarn.app/Contents/Resources/runtime";
  if (!fs::exists(runtime / "quarn/lib") || !fs::exists(runtime / "node")) {
    GTEST_SKIP() << "no bundle with the reference daemon in " << runtime;
  }
  RefDaemon d;
  ASSERT_OK(d.start(runtime, runtime / "node"));
  auto info = ping_in(d.home());
  ASSERT_TRUE(info);
  std::string build = testing::read_file(runtime / "BUILD");
  EXPECT_EQ(info->build, std::string(trim_space(build)));
  ASSERT_TRUE(info->node);
  EXPECT_EQ(quarn::canonical(*info->node), quarn::canonical(runtime / "node"));
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(d.pid()));
  EXPECT_TRUE(info->port);
  EXPECT_TRUE(pid_is_quarn(static_cast<std::uint32_t>(d.pid())));
}

TEST(ReferenceDaemon, MintedCodeSignsInOnce) {
  RefDaemon d;
  ASSERT_OK(d.start_from_sources());
  std::uint16_t port = *d.info().port;

  Result<LoginLink> link;
  {
    ScopedEnv env("QUARN_HOME", d.home().string());
    link = mint_login();
  }
  ASSERT_OK(link);
  EXPECT_TRUE(std::regex_match(link->code, std::regex("[A-Za-z0-9_-]+"))) << link->code;
  EXPECT_EQ(link->port, port);
  auto other = mint_login_in(d.home());
  ASSERT_OK(other);
  EXPECT_NE(other->code, link->code);

  auto first = http(port, "GET", "/login?code=" + link->code);
  ASSERT_OK(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("location"), "/");
  auto cookie_header = first->header("set-cookie");
  ASSERT_TRUE(cookie_header);
  EXPECT_NE(cookie_header->find("HttpOnly"), std::string::npos) << *cookie_header;
  EXPECT_NE(cookie_header->find("SameSite=Strict"), std::string::npos) << *cookie_header;
  std::string cookie = cookie_header->substr(0, cookie_header->find(';'));

  // The session the code opened is honoured; without it the API refuses.
  auto signed_in = http(port, "GET", "/api/sessions", {{"Cookie", cookie}});
  ASSERT_OK(signed_in);
  EXPECT_EQ(signed_in->status, 200);
  auto anonymous = http(port, "GET", "/api/sessions");
  ASSERT_OK(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  // The code is spent; a made-up one never worked.
  for (const std::string& code : {link->code, std::string("made-up_code")}) {
    auto again = http(port, "GET", "/login?code=" + code);
    ASSERT_OK(again);
    EXPECT_EQ(again->status, 403) << code;
    EXPECT_FALSE(again->header("set-cookie")) << code;
  }
  // The second code was not spent by the first.
  auto second = http(port, "GET", "/login?code=" + other->code);
  ASSERT_OK(second);
  EXPECT_EQ(second->status, 302);
}

// Writes down every call of the link, in order, as a short text.
class RecordingSink : public link::Sink {
 public:
  void up(std::uint16_t port) override { add("up " + std::to_string(port)); }
  void summary(const link::Summary& s) override {
    std::string text = "summary " + std::to_string(s.working);
    for (const auto& w : s.waiting) text += " " + w.sid + ":" + w.label;
    add(text);
  }
  void notify(const std::string& sid, const std::string& title, const std::string& body) override {
    add("notify " + sid + "|" + title + "|" + body);
  }
  void offline() override { add("offline"); }

  std::vector<std::string> calls() const { return calls_.copy(); }
  // The index of the first call at or after `from` equal to `call`.
  std::optional<std::size_t> find(const std::string& call, std::size_t from = 0) const {
    auto all = calls();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i] == call) return i;
    }
    return std::nullopt;
  }

 private:
  void add(std::string call) {
    calls_.with_lock([&](std::vector<std::string>& c) { c.push_back(std::move(call)); });
  }
  Guarded<std::vector<std::string>> calls_;
};

std::string dump(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += "\n  " + c;
  return out;
}

TEST(ReferenceDaemon, EventLinkFollowsASessionUntilTheDaemonStops) {
  RefDaemon d;
  ASSERT_OK(d.start_from_sources());
  std::uint16_t port = *d.info().port;

  RecordingSink sink;
  std::jthread link_thread([&](std::stop_token stop) {
    link::run(sink, d.socket(), link::kFirstLineTimeout, 20ms, stop);
  });

  // "ready" with the port, then the current summary: nothing running.
  ASSERT_TRUE(poll_until([&] { return sink.find("summary 0").has_value(); }, 10s))
      << dump(sink.calls());
  EXPECT_EQ(sink.calls().front(), "up " + std::to_string(port));

  // A session that prints and then goes quiet.
  auto login = mint_login_in(d.home());
  ASSERT_OK(login);
  auto signed_in = http(port, "GET", "/login?code=" + login->code);
  ASSERT_OK(signed_in);
  ASSERT_EQ(signed_in->status, 302);
  std::string cookie = signed_in->header("set-cookie").value_or("");
  cookie = cookie.substr(0, cookie.find(';'));
  fs::path folder = d.dir() / "proj";
  fs::create_directory(folder);
  nlohmann::json body = {{"folder", folder.string()}, {"command", "printf 'hello\\n'; sleep 30"}};
  auto created = http(port, "POST", "/api/sessions",
                      {{"Cookie", cookie},
                       {"Content-Type", "application/json"},
                       {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                      body.dump());
  ASSERT_OK(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::string sid = nlohmann::json::parse(created->body).at("session").at("sid");

  // Working while it prints, then a notification and a summary listing it
  // as waiting once it has been quiet.
  std::string waiting = "summary 0 " + sid + ":proj";
  std::string notify = "notify " + sid + "|proj|Waiting for your input";
  ASSERT_TRUE(poll_until([&] { return sink.find(waiting) && sink.find(notify); }, 20s))
      << dump(sink.calls()) << "\n" << d.output();
  auto working = sink.find("summary 1");
  auto notified = sink.find(notify);
  ASSERT_TRUE(working) << dump(sink.calls());
  EXPECT_LT(*working, *notified);
  EXPECT_LT(*working, *sink.find(waiting));

  // SIGTERM: the daemon ends cleanly and lets go of the home; the link loses
  // the stream, fails three attempts in a row and says offline once.
  std::size_t before_stop = sink.calls().size();
  auto status = d.stop();
  ASSERT_OK(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(home_lock_pid(d.home()), std::nullopt);
  EXPECT_FALSE(fs::exists(d.socket()));
  ASSERT_TRUE(poll_until([&] { return sink.find("offline").has_value(); }, 10s))
      << dump(sink.calls());
  EXPECT_EQ(*sink.find("offline"), before_stop) << dump(sink.calls());
}

}  // namespace
}  // namespace quarn
