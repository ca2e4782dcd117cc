// The performance driver script in a real WebKit page, through the GTK shell
// and its bridge, against a scripted daemon page: `window.__quarn` with
// sessions that appear late or never, `split` adding a chosen number of
// ".xterm canvas" elements (real canvases, so the WebGL2 count is the
// engine's), and a scripted clock and animation-frame source so that a run
// takes seconds, not 30 + 15, and its intervals are known. The report
// reaches a recording `perf_report` command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "app/perf.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "e2e_support/page_driver.hpp"
#include "support/support.hpp"

namespace quarn::perf {
namespace {

using namespace std::chrono_literals;
using quarn::testing::poll_until;
using quarn::testing::TempDir;
using shell::json;

// The scripted daemon page. Its parameters come in the fragment as JSON:
// ids (what sessionIds answers once ready), late (how many calls answer []
// first), never (always []), canvases (how many split adds, default 4), step
// (ms the clock advances on each read) and intervals (the animation-frame
// intervals, in delivery order; after them every frame is 20 s later).
const char* kPage = R"HTML(<!doctype html><html><body><div id="root"></div><script>
(function () {
  var P = JSON.parse(decodeURIComponent(location.hash.slice(1) || '{}'));
  var clock = 1000;
  var queue = (P.intervals || []).slice();
  window.__test = {splits: [], sessionCalls: 0, frames: 0};
  performance.now = function () { clock += (P.step || 0); return clock; };
  window.requestAnimationFrame = function (cb) {
    setTimeout(function () {
      window.__test.frames++;
      clock += queue.length ? queue.shift() : 20000;
      cb(clock);
    }, 0);
    return 1;
  };
  window.__quarn = {
    sessionIds: function () {
      window.__test.sessionCalls++;
      if (P.never || window.__test.sessionCalls <= (P.late || 0)) return [];
      return P.ids || [];
    },
    split: function (ids) {
      window.__test.splits.push(ids);
      var n = P.canvases === undefined ? 4 : P.canvases;
      for (var i = 0; i < n; i++) {
        var d = document.createElement('div');
        d.className = 'xterm';
        d.appendChild(document.createElement('canvas'));
        document.getElementById('root').appendChild(d);
      }
    }
  };
})();
</script></body></html>)HTML";

// Serves kPage for every request on 127.0.0.1, one request per connection.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)!::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = kPage;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
                         body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// Reports delivered through `perf_report`, by window label.
std::mutex reports_m;
std::map<std::string, std::vector<std::string>> reports;

std::vector<std::string> reports_of(const std::string& label) {
  std::lock_guard g(reports_m);
  return reports[label];
}

shell::App* the_app = nullptr;

class GtkEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_->path() / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    for (const char* sub : {"run", "config", "data", "cache"}) std::filesystem::create_directories(home_->path() / sub);
    std::filesystem::permissions(home_->path() / "run", std::filesystem::perms::owner_all);
    auto started = std::make_shared<std::promise<bool>>();
    loop_.start([started] {
      auto ctx = shell::Context::build(shell::embedded_files());
      if (!ctx) {
        started->set_value(false);
        return;
      }
      shell::Builder b(std::move(*ctx));
      b.invoke_handler([](const shell::App&, const shell::Invocation& inv) {
         if (inv.command != "perf_report") return false;
         {
           std::lock_guard g(reports_m);
           reports[inv.window.label()].push_back(inv.args.value("report", std::string("(none)")));
         }
         inv.respond.resolve(nullptr);
         return true;
       }).setup([started](const shell::App&) -> Status {
        started->set_value(true);
        return {};
      });
      auto app = b.build(shell::gtk::make_backend(), {});
      if (!app) {
        started->set_value(false);
        return;
      }
      the_app = new shell::App(*app);
      shell::run(*app, [](const shell::App&, shell::RunEvent& ev) {
        if (!ev.code) ev.prevent_exit();
      });
    });
    ASSERT_TRUE(started->get_future().get()) << "the GTK application did not start (is there a display?)";
  }
  void TearDown() override {
    loop_.stop(the_app);
    home_.reset();
  }

 private:
  std::unique_ptr<TempDir> home_;
  quarn::testing::LoopThread loop_;
};

template <class Fn>
void on_main(Fn fn) {
  quarn::testing::on_main_of(*the_app, fn);
}

Result<json> eval(const std::string& label, const std::string& body,
                std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  return quarn::testing::eval_in(*the_app, label, body, wait);
}

class Driver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new PageServer();
    ASSERT_TRUE(the_app->add_capability(shell::Capability{
        "perf-test", false, {"http://127.0.0.1:" + std::to_string(server->port())}, {"*"},
        {"allow-perf-report"}, {}}));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void TearDown() override {
    for (const auto& l : opened) on_main([&] { (void)the_app->window(l)->close(); });
  }

  // A window on the scripted page with these parameters, loaded.
  std::string open(const json& params) {
    static int seq = 0;
    std::string label = "perf-" + std::to_string(++seq);
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/?" + label + "#" +
                      params.dump();
    on_main([&] {
      shell::WindowSettings s;
      s.label = label;
      s.url = url;
      s.title = "Quarn";
      s.inner_size = {900, 640};
      ASSERT_TRUE(the_app->build_window(s));
    });
    opened.push_back(label);
    EXPECT_TRUE(poll_until(
        [&] {
          auto r = eval(label, "return document.readyState + (window.__quarn ? ' q' : '');", testing::kPollRead);
          return r && *r == "complete q";
        },
        20s, 100ms));
    return label;
  }

  // Evaluates the driver as the driver thread does (no result).
  void drive(const std::string& label, const std::vector<std::string>& sids) {
    on_main([&] { ASSERT_TRUE(the_app->window(label)->eval(driver_script(sids))); });
  }

  // The one report of the window, parsed with its keys in order.
  nlohmann::ordered_json report_of(const std::string& label) {
    EXPECT_TRUE(poll_until([&] { return !reports_of(label).empty(); }, 30s, 50ms));
    auto all = reports_of(label);
    if (all.empty()) return nullptr;
    return nlohmann::ordered_json::parse(all.front());
  }

  static std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  static PageServer* server;
  std::vector<std::string> opened;
};
PageServer* Driver::server = nullptr;

const std::vector<std::string> kSuccessKeys = {"frames", "p50", "p95", "p99", "max", "over50ms",
                                               "terminals", "canvases", "webgl", "userAgent",
                                               "visibility", "focus"};
const std::vector<std::string> kFailureKeys = {"error", "visibility", "focus"};

TEST_F(Driver, LateSessionsThenTwelveIntervalsOneMeasurementForTwoEvaluations) {
  // Intervals 10..110 in a shuffled order, then one that crosses the 15 s.
  json intervals = {60, 10, 110, 30, 50, 20, 100, 40, 90, 70, 80, 14500};
  auto label = open({{"ids", {"s1", "s2", "s3", "s4", "s5"}}, {"late", 5}, {"intervals", intervals}});
  const std::vector<std::string> sids = {"s1", "s2", "s3", "s4", "s5"};
  drive(label, sids);
  drive(label, sids);

  auto r = report_of(label);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(keys(r), kSuccessKeys) << r.dump();
  // Sorted: 10 20 ... 110 14500; p at index min(11, floor(p * 12)).
  EXPECT_EQ(r["frames"], 12);
  EXPECT_EQ(r["p50"], 70);     // index 6
  EXPECT_EQ(r["p95"], 14500);  // index 11
  EXPECT_EQ(r["p99"], 14500);  // index 11
  EXPECT_EQ(r["max"], 14500);
  EXPECT_EQ(r["over50ms"], 7);
  EXPECT_EQ(r["terminals"], 5);
  EXPECT_EQ(r["canvases"], 4);
  EXPECT_EQ(r["webgl"], 4) << "the engine gives no WebGL2 context here";
  EXPECT_TRUE(r["userAgent"].is_string() && !r["userAgent"].get<std::string>().empty());
  EXPECT_TRUE(r["visibility"].is_string());
  EXPECT_TRUE(r["focus"].is_boolean());

  // One driver ran: one split, with the first four, and one report; a later
  // evaluation on the same page starts nothing either.
  drive(label, sids);
  auto page = eval(label, "return [window.__quarnPerf, window.__test.splits, window.__test.frames];");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, json::parse(R"([1, [["s1","s2","s3","s4"]], 12])"));
  EXPECT_EQ(reports_of(label).size(), 1u);
}

TEST_F(Driver, PercentilesAsTable) {
  struct Case {
    json intervals;  // in delivery order; the last one crosses the 15 s
    int frames;
    double p50, p95, p99, max;
    int over50;
  };
  const Case cases[] = {
      // One frame: every figure is that interval.
      {{15000.5}, 1, 15000.5, 15000.5, 15000.5, 15000.5, 1},
      // 20 intervals 5, 10, ..., 95 and the last: p50 at index 10, p95 and
      // p99 at index 19 (floor(0.95 * 20) = 19).
      {{95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40, 35, 30, 25, 20, 15, 10, 5, 14100},
       20, 55, 14100, 14100, 14100, 10},
      // Exactly 50 ms is not over 50.
      {{50, 50, 50.25, 15000}, 4, 50.25, 15000, 15000, 15000, 2},
  };
  for (const auto& c : cases) {
    auto label = open({{"ids", {"a"}}, {"intervals", c.intervals}});
    drive(label, {"a"});
    auto r = report_of(label);
    ASSERT_TRUE(r.is_object()) << c.intervals.dump();
    EXPECT_EQ(r["frames"], c.frames) << r.dump();
    EXPECT_EQ(r["p50"].get<double>(), c.p50) << r.dump();
    EXPECT_EQ(r["p95"].get<double>(), c.p95) << r.dump();
    EXPECT_EQ(r["p99"].get<double>(), c.p99) << r.dump();
    EXPECT_EQ(r["max"].get<double>(), c.max) << r.dump();
    EXPECT_EQ(r["over50ms"], c.over50) << r.dump();
  }
}

TEST_F(Driver, FailureReports) {
  struct Case {
    json params;
    std::vector<std::string> sids;
    std::string error;
  };
  const Case cases[] = {
      // The sessions never appear: the 30 s deadline passes (the scripted
      // clock runs 5 s per read).
      {{{"never", true}, {"step", 5000}}, {"a", "b", "c"}, "sessions not ready: 0 of 3"},
      // Only some of them do.
      {{{"ids", {"a", "x"}}, {"step", 5000}}, {"a", "b"}, "sessions not ready: 1 of 2"},
      // All there, but split shows three canvases.
      {{{"ids", {"a", "b", "c", "d"}}, {"canvases", 3}, {"step", 5000}},
       {"a", "b", "c", "d"},
       "fewer than 4 WebGL canvases: 3"},
      // No sessions asked for: the wait ends at once and the page shows none.
      {{{"ids", {"a"}}, {"canvases", 0}, {"step", 5000}}, {}, "fewer than 4 WebGL canvases: 0"},
  };
  for (const auto& c : cases) {
    auto label = open(c.params);
    drive(label, c.sids);
    auto r = report_of(label);
    ASSERT_TRUE(r.is_object()) << c.error;
    EXPECT_EQ(keys(r), kFailureKeys) << r.dump();
    EXPECT_EQ(r["error"], c.error);
    EXPECT_TRUE(r["visibility"].is_string());
    EXPECT_TRUE(r["focus"].is_boolean());
  }
}

TEST_F(Driver, PagesWithoutHooksOrBridgeAreLeftAlone) {
  // A page without `window.__quarn.sessionIds` (the sign-in page, the offline
  // page) does not take the driver: it stays free for the next page.
  auto label = open({{"ids", {"a"}}});
  ASSERT_TRUE(eval(label, "window.__quarn = {split: function () {}}; return 1;"));
  drive(label, {"a"});
  drive(label, {"a"});
  auto marked = eval(label, "return [window.__quarnPerf === undefined, window.__test.sessionCalls];");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, json::parse("[true, 0]"));
}

}  // namespace
}  // namespace quarn::perf

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quarn::perf::GtkEnv);
  int rc = RUN_ALL_TESTS();
  // The web engine ran on the loop thread, not on this one: its exit-time
  // clean-up must not run here, so the process ends without exit handlers.
  std::fflush(nullptr);
  _exit(rc);
}
