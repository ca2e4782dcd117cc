// A whole performance run of Quarn.app against the reference daemon of its
// own runtime, beside a normal instance: four busy sessions, the report file
// as the page delivered it, exit status 0, and the normal instance still
// running after. One run of the full 15 s measurement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "../contract/ref_daemon.hpp"
#include "daemon/rpc.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarn::testing::http;
using quarn::testing::RefDaemon;
using quarn::testing::TempDir;

// Prints steadily: a numbered, coloured line every 20 ms.
constexpr const char* kBusy =
    "i=0; while :; do i=$((i+1)); printf '\\033[3%dm%08d\\033[0m the quick brown fox jumps over the "
    "lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\\n' $((i%8)) $i; sleep 0.02; done";

// A signed-in cookie for the daemon's web interface.
Result<std::string> sign_in(const RefDaemon& d) {
  // The login code comes from the daemon's home folder and is exchanged over HTTP. A good exchange
  // answers 302 with a Set-Cookie header.
  auto link = mint_login_in(d.home());
  if (!link) return fail(link.error());
  auto r = http(link->port, "GET", "/login?code=" + link->code);
  if (!r) return fail(r.error());
  auto set = r->header("set-cookie");
  if (r->status != 302 || !set) return fail("login answered " + std::to_string(r->status));
  // Only the name=value pair before the first ';' is kept, so it can be sent back as a Cookie
  // header. With no ';', the whole header value is kept.
  return set->substr(0, set->find(';'));
}

// Kills a Quarn instance that is still running and reaps it.
void end(sys::Child& c) {
  // An instance already reaped is left alone.
  if (c.reaped()) return;
  (void)c.kill(SIGTERM);
  auto st = c.wait_for(5s);
  // An error, or no exit within 5 s, escalates to SIGKILL followed by a blocking wait.
  if (!st || !*st) {
    (void)c.kill(SIGKILL);
    (void)c.wait();
  }
}

TEST(PerfRun, BesideANormalInstanceWritesTheReportAndExitsZero) {
  fs::path app = testing::build_dir() / "Quarn.app/Contents";
  fs::path runtime = app / "Resources/runtime";
  ASSERT_TRUE(fs::exists(app / "MacOS/quarn-desktop")) << "build the bundle first";
  ASSERT_TRUE(fs::exists(runtime / "node") && fs::exists(runtime / "quarn/cli.mjs"));

  RefDaemon d;
  ASSERT_TRUE(d.start(runtime, runtime / "node"));
  // The daemon is expected to report a port once it has started.
  std::uint16_t port = *d.info().port;
  auto cookie = sign_in(d);
  ASSERT_TRUE(cookie) << cookie.error();

  std::vector<std::string> sids;
  // Each session runs kBusy in the daemon's folder, and a created session answers 201 with its sid
  // under session.sid.
  for (int i = 0; i < 4; ++i) {
    nlohmann::json body = {{"folder", d.dir().string()}, {"command", kBusy}};
    auto r = http(port, "POST", "/api/sessions",
                  {{"Cookie", *cookie}, {"Content-Type", "application/json"}}, body.dump());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 201) << r->body;
    sids.push_back(nlohmann::json::parse(r->body)["session"]["sid"]);
  }
  std::string sid_list;
  // Comma-joined, for example "s1,s2,s3,s4", with no separator before the first.
  for (const auto& s : sids) sid_list += (sid_list.empty() ? "" : ",") + s;

  TempDir user;
  for (const char* sub : {"run", "config", "data", "cache"}) fs::create_directories(user / sub);
  // The runtime folder is restricted to its owner, as a runtime folder is expected to be.
  fs::permissions(user / "run", fs::perms::owner_all);
  // Each launch gets its own XDG folders under the temporary home and points QUARN_HOME at the
  // reference daemon. extra is appended after the fixed entries.
  auto quarn = [&](std::vector<std::pair<std::string, std::string>> extra, const fs::path& log) {
    sys::Command c;
    c.program = app / "MacOS/quarn-desktop";
    c.env = {{"HOME", user.path().string()},
             {"XDG_RUNTIME_DIR", (user / "run").string()},
             {"XDG_CONFIG_HOME", (user / "config").string()},
             {"XDG_DATA_HOME", (user / "data").string()},
             {"XDG_CACHE_HOME", (user / "cache").string()},
             {"QUARN_HOME", d.home().string()}};
    c.env.insert(c.env.end(), extra.begin(), extra.end());
    c.in = sys::Stdio::null();
    // Creates or empties the log, then stdout and stderr share one descriptor into it. The parent
    // closes its own descriptor after spawning.
    testing::write_file(log, "");
    int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    c.out = sys::Stdio::to_fd(fd);
    c.err = sys::Stdio::to_fd(fd);
    auto child = sys::spawn(std::move(c));
    ::close(fd);
    return child;
  };

  // The normal instance first: it holds the single-instance socket.
  auto normal = quarn({}, user / "normal.log");
  ASSERT_TRUE(normal) << normal.error();
  // The socket's appearance marks the normal instance as holding the single-instance role, so the
  // perf instance starts second.
  ASSERT_TRUE(testing::poll_until([&] { return fs::exists(user / "run/dev.quarn.desktop.sock"); }, 30s))
      << testing::read_file(user / "normal.log");

  fs::path report = user / "report.json";
  // The report path and the session ids reach the perf instance only through its environment.
  auto perf = quarn({{"QUARN_PERF_OUT", report.string()}, {"QUARN_PERF_SIDS", sid_list}}, user / "perf.log");
  ASSERT_TRUE(perf) << perf.error();
  // The limit is far above the 15 s measurement, so only a hang runs into it.
  auto status = perf->wait_for(150s);
  // Sampled before any shutdown: the inner value is empty only while the normal instance has not
  // exited.
  auto normal_state = normal->try_wait();
  bool normal_running = normal_state && !*normal_state;
  // Both instances are ended and the sessions deleted before any assertion, so a failed assertion
  // leaves no processes or busy sessions behind.
  end(*perf);
  end(*normal);
  for (const auto& s : sids) (void)http(port, "DELETE", "/api/sessions/" + s, {{"Cookie", *cookie}});

  ASSERT_TRUE(status && *status) << "the performance run did not end\n" << testing::read_file(user / "perf.log");
  EXPECT_EQ((*status)->code, 0) << testing::read_file(user / "perf.log");
  EXPECT_TRUE(normal_running) << testing::read_file(user / "normal.log");

  std::string text = testing::read_file(report);
  ASSERT_FALSE(text.empty());
  // The report must have no trailing newline.
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the file's key order, so the comparison below checks both the names and
  // their order.
  auto r = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys, (std::vector<std::string>{"frames", "p50", "p95", "p99", "max", "over50ms", "terminals",
                                            "canvases", "webgl", "userAgent", "visibility", "focus"}))
      << text;
  EXPECT_EQ(r["terminals"], 4) << text;
  EXPECT_EQ(r["webgl"], 4) << text;
  EXPECT_GE(r["canvases"].get<int>(), 4) << text;
  EXPECT_GT(r["frames"].get<int>(), 0) << text;
  // The percentiles must not decrease from p50 through p95 and p99 to max.
  EXPECT_LE(r["p50"].get<double>(), r["p95"].get<double>());
  EXPECT_LE(r["p95"].get<double>(), r["p99"].get<double>());
  EXPECT_LE(r["p99"].get<double>(), r["max"].get<double>());
  std::printf("report: %s\n", text.c_str());
}

}  // namespace
}  // namespace quarn
