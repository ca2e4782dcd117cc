// The diagnostics report as text: what is hidden, the sections and their
// statuses, and the plain-text form that "Copy Report" and
// `quarn-desktop --diagnostics` give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/diagnostics.hpp"

namespace quarn::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every fixture path lies under this home, so redaction should turn it into '~' wherever it
// appears in report text.
const fs::path HOME = "/home/ana";
// Passed to redact as the one secret; the report test checks that it never survives anywhere in
// the text.
const std::string INSTALL_ID = "3f2b8c1e-9a4d-4c7e-8b21-5d6f7a8b9c0d";

std::string r(std::string_view text) { return redact(text, HOME, {INSTALL_ID}); }

// The home is replaced only when its last name ends at the end of the text or at a character such
// as '/', '"' or '.', so a longer name that starts with the same letters is left untouched.
TEST(DiagnosticsRedact, TheHomeFolderIsWrittenAsTilde) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ana", "~"},
      {"/home/ana/.quarn/daemon.sock", "~/.quarn/daemon.sock"},
      {"home folder: /home/ana/.quarn (missing)", "home folder: ~/.quarn (missing)"},
      {"\"/home/ana/x\" and /home/ana.", "\"~/x\" and ~."},
      {"file:///home/ana/x", "file://~/x"},
      // Another user's folder that merely begins the same way stays.
      {"/home/anabel/x", "/home/anabel/x"},
      {"/srv/home/ana-old", "/srv/home/ana-old"},
      {"/opt/Quarn.app", "/opt/Quarn.app"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r(in), want) << in;
  // A home of "/" or none leaves paths alone.
  EXPECT_EQ(redact("/opt/x", fs::path("/"), {}), "/opt/x");
  EXPECT_EQ(redact("/home/ana/x", std::nullopt, {}), "/home/ana/x");
}

TEST(DiagnosticsRedact, SecretsNeverPass) {
  // Hidden are: query values named code or i; whole Cookie, set-cookie and Authorization header
  // values up to the end of their line; token, password and API_KEY assignments; and user info
  // before '@' in a URL. Other query values, such as v and os, stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id " + INSTALL_ID + " here", "id [hidden] here"},
      {"GET /login?code=Zx81_kq-9 HTTP/1.1", "GET /login?code=[hidden] HTTP/1.1"},
      {"http://127.0.0.1:4000/login?code=abc&next=/s/x", "http://127.0.0.1:4000/login?code=[hidden]&next=/s/x"},
      {"https://feed.example/latest.json?i=0a1b&v=0.1.24&os=12", "https://feed.example/latest.json?i=[hidden]&v=0.1.24&os=12"},
      {"Cookie: quarn_session=s3cr3t; other=1", "Cookie: [hidden]"},
      {"set-cookie: a=b; Path=/\nnext line", "set-cookie: [hidden]\nnext line"},
      {"Authorization: Bearer abc.def", "Authorization: [hidden]"},
      {"token=t0k3n password=hunter2 API_KEY=k", "token=[hidden] password=[hidden] API_KEY=[hidden]"},
      {"https://user:pw@feed.example/x", "https://[hidden]@feed.example/x"},
      // What only looks like a secret stays.
      {"pid=4123 port=4000 sid=abc", "pid=4123 port=4000 sid=abc"},
      {"code= (empty)", "code= (empty)"},
      {"the daemon did not answer in time", "the daemon did not answer in time"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r(in), want) << in;
}

// A machine where everything is in place.
Observed healthy() {
  // Every field is set so that each section comes out Ok, and the status test changes one field at
  // a time from here.
  Observed o;
  // This is 1.8 billion seconds after the epoch, which the report renders as 2027-01-15 08:00:00
  // UTC.
  o.made = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  o.user_home = HOME;
  o.version = "0.1.24";
  o.build = "0.1.24+abc";
  o.exe = "/opt/Quarn.app/Contents/MacOS/quarn-desktop";
  o.bundle = "/opt/Quarn.app";
  o.runtime_build = "0.1.24+abc";
  o.place = adopt::Place::InApplications;
  o.os = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
  o.desktop = "GNOME";
  o.session = "x11";
  o.engine = "WebKitGTK 2.46.0";
  o.home = HOME / ".quarn";
  o.socket_present = true;
  o.ping.outcome = PingSeen::Outcome::Answered;
  // The build equals runtime_build, so the daemon counts as this build's; 4321 matches lock_pid
  // below, and 4000 is the port the Daemon section reports.
  o.ping.info = PingInfo{"0.1.24+abc", "v18.19.0", 4321u, std::uint16_t(4000)};
  o.ping.round_trip = 2ms;
  o.lock_pid = 4321;
  o.lock_alive = true;
  o.lock_kind = CommandKind::Daemon;
  o.agent_running = true;
  StreamSeen st;
  st.connected = true;
  st.since = o.made - 60s;
  st.port = 4000;
  // A count of 2 and one listed pair, which the Event stream section shows as "2 working, 1
  // waiting".
  st.last_summary = link::Summary{2, {{"s1", "api"}}};
  st.summary_at = o.made - 5s;
  // The stream and a check 30 s ago exist only while in the app; cases reach last_check's found
  // and error, and the problem text, through this value.
  o.in_app = InApp{st, CheckSeen{o.made - 30s, std::nullopt, std::nullopt}, std::nullopt, std::nullopt};
  o.on_path = "/usr/local/bin/quarn";
  o.on_path_leads = o.home / "bin/quarn";
  o.stable_bin = o.home / "bin/quarn";
  o.stable_present = true;
  // A Missing kind with no target; the "link elsewhere" case swaps in a Link kind whose target
  // path must show up in the line.
  o.system_link = OlderHome{"/usr/local/bin/quarn", OlderHome::Kind::Missing, std::nullopt};
  o.login_on = true;
  o.login_exec = "/opt/Quarn.app/Contents/MacOS/quarn-desktop --autostart";
  // Equal to login_exec, so the login item starts this copy; changing login_exec alone turns the
  // section to Attention.
  o.login_exec_here = *o.login_exec;
  o.feed = "https://updates.quarn.dev/mac/latest.json";
  o.counting = true;
  // Both older homes are gone, so Earlier products stays Ok until a case turns one of them into a
  // Folder.
  o.older_homes = {{HOME / ".corvel", OlderHome::Kind::Missing, std::nullopt},
                   {HOME / ".hadrix", OlderHome::Kind::Missing, std::nullopt}};
  o.web_data = {{HOME / ".local/share/dev.quarn.desktop/webkit", true}};
  o.start_log = o.home / "logs/desktop-start.log";
  o.start_log_present = true;
  // One line carries a login code and a home path, so the report test can see both redacted inside
  // a fact of several lines.
  o.log_tail = {"quarn: started", "GET /login?code=Qz9 from " + (HOME / "x").string()};
  // report_of receives only the observed machine, so the install id must be listed here for it to
  // be hidden.
  o.secrets = {INSTALL_ID};
  return o;
}

// When the title is missing, this returns a static empty Section, so the caller still holds a
// valid reference and the test goes on after the recorded failure.
const Section& titled(const std::vector<Section>& list, const std::string& title) {
  for (const auto& s : list)
    if (s.title == title) return s;
  static Section none;
  ADD_FAILURE() << "no section " << title;
  return none;
}

std::string fact(const Section& s, const std::string& name) {
  for (const auto& f : s.facts)
    if (f.name == name) return f.value;
  // This text names the missing fact, never equals an expected value, and shows the name in the
  // failure message.
  return "(no fact " + name + ")";
}

TEST(DiagnosticsSections, InOrderAndHealthy) {
  auto list = sections(healthy());
  std::vector<std::string> titles;
  for (const auto& s : list) titles.push_back(s.title);
  // These are eight sections in one fixed order; the report test later picks them by index in this
  // order.
  EXPECT_EQ(titles, (std::vector<std::string>{"Quarn", "Daemon", "Event stream", "Shell command", "Login item",
                                              "Updates", "Earlier products", "Files"}));
  // The system link is not installed, but `quarn` on the PATH leads to the
  // home's command: nothing needs attention.
  for (const auto& s : list) EXPECT_EQ(s.level, Level::Ok) << s.title << ": " << s.line;
  const auto& d = titled(list, "Daemon");
  EXPECT_EQ(d.line, "The daemon of this build is running on port 4000.");
  EXPECT_EQ(fact(d, "Port"), "4000");
  EXPECT_EQ(fact(d, "Build"), "0.1.24+abc (this build's)");
  EXPECT_EQ(fact(d, "Lock holder"), "pid 4321, a daemon");
  // The summary time is made minus 5 s, hence 07:59:55.
  EXPECT_EQ(fact(titled(list, "Event stream"), "Last summary"), "2 working, 1 waiting (2027-01-15 07:59:55 UTC)");
}

// Each section's status for the situations a user meets: a table of
// changes to the healthy machine.
TEST(DiagnosticsSections, StatusesFollowTheFacts) {
  // Each entry changes the healthy machine in one way and names the section, the level it must
  // reach and a piece of that section's line.
  struct Case {
    const char* what;
    std::function<void(Observed&)> change;
    const char* section;
    Level level;
    const char* line_has;
  };
  // "hung, lock held" makes the same change as "a hung daemon" but expects the lock holder 4321
  // from the healthy machine to be named; some changes, such as an update found or the login item
  // off, must stay Ok.
  const std::vector<Case> cases = {
      {"no daemon", [](Observed& o) { o.ping = {}; o.socket_present = false; }, "Daemon", Level::Problem,
       "no daemon.sock"},
      {"a dead socket", [](Observed& o) { o.ping = {PingSeen::Outcome::NoAnswer, {}, "Connection refused"}; },
       "Daemon", Level::Problem, "(Connection refused)"},
      {"a hung daemon", [](Observed& o) { o.ping = {PingSeen::Outcome::TimedOut, {}, "", 1000ms}; }, "Daemon",
       Level::Problem, "time limit ran out"},
      {"hung, lock held", [](Observed& o) { o.ping = {PingSeen::Outcome::TimedOut, {}, "", 1000ms}; }, "Daemon",
       Level::Problem, "Process 4321 holds the home's lock."},
      {"another build", [](Observed& o) { o.ping.info.build = "0.1.9"; }, "Daemon", Level::Attention,
       "another build (0.1.9)"},
      {"no port", [](Observed& o) { o.ping.info.port.reset(); }, "Daemon", Level::Attention, "names no port"},
      {"outside the app", [](Observed& o) { o.in_app.reset(); }, "Event stream", Level::Attention,
       "only the running Quarn"},
      {"stream lost", [](Observed& o) { o.in_app->stream->connected = false; }, "Event stream", Level::Problem,
       "three attempts"},
      {"no runtime", [](Observed& o) { o.runtime_build.reset(); }, "Quarn", Level::Problem, "runtime is missing"},
      {"not a bundle", [](Observed& o) { o.bundle.reset(); }, "Quarn", Level::Attention, "not run from a Quarn.app"},
      {"read-only", [](Observed& o) { o.read_only = true; }, "Quarn", Level::Attention, "read-only"},
      {"elsewhere", [](Observed& o) { o.place = adopt::Place::Elsewhere; }, "Quarn", Level::Attention,
       "outside an Applications folder"},
      {"no command", [](Observed& o) { o.on_path.reset(); }, "Shell command", Level::Attention,
       "Install `quarn` Command"},
      {"link elsewhere",
       [](Observed& o) { o.system_link = {"/usr/local/bin/quarn", OlderHome::Kind::Link, fs::path("/old/quarn")}; },
       "Shell command", Level::Attention, "a link to /old/quarn"},
      {"no script", [](Observed& o) { o.stable_present = false; }, "Shell command", Level::Attention,
       "not written yet"},
      {"login item off", [](Observed& o) { o.login_on = false; }, "Login item", Level::Ok, "Off"},
      {"login item of another copy", [](Observed& o) { o.login_exec = "/tmp/Old.app/Contents/MacOS/quarn-desktop"; },
       "Login item", Level::Attention, "does not start this copy"},
      {"login item unreadable", [](Observed& o) { o.login_on.reset(); o.login_error = "no HOME"; }, "Login item",
       Level::Attention, "(no HOME)"},
      {"check failed", [](Observed& o) { o.in_app->last_check->error = "HTTP 500"; }, "Updates", Level::Attention,
       "The last check failed: HTTP 500"},
      {"blocked", [](Observed& o) { o.blocker = "Quote"; }, "Updates", Level::Attention, "quote"},
      {"no feed", [](Observed& o) { o.feed.clear(); }, "Updates", Level::Attention, "No update feed"},
      {"found", [](Observed& o) { o.in_app->last_check->found = "0.2.0"; }, "Updates", Level::Ok, "0.2.0 is ready"},
      {"adoption problem", [](Observed& o) { o.in_app->problem = "Corvel is still running from /home/ana/.corvel"; },
       "Earlier products", Level::Problem, "Corvel is still running"},
      {"older home left", [](Observed& o) { o.older_homes[0].kind = OlderHome::Kind::Folder; }, "Earlier products",
       Level::Attention, ".corvel is still a folder"},
      {"adopted", [](Observed& o) { o.adopted_from = "/home/ana/.corvel"; }, "Earlier products", Level::Ok,
       "Carried over from /home/ana/.corvel"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, so one case's change never leaks into the next.
    Observed o = healthy();
    c.change(o);
    const auto list = sections(o);
    const auto& s = titled(list, c.section);
    EXPECT_EQ(s.level, c.level) << c.what << ": " << s.line;
    // Only a substring of the line is checked, so the wording around it may change.
    EXPECT_NE(s.line.find(c.line_has), std::string::npos) << c.what << ": " << s.line;
  }
}

TEST(DiagnosticsReport, PlainTextWithEverySectionAndNothingSecret) {
  Observed o = healthy();
  // This brings a home path and a token into a problem line, and makes Earlier products the one
  // section with a problem.
  o.in_app->problem = "Quarn couldn't move /home/ana/.corvel (token=abc)";
  std::string text = report_of(o);
  // The report opens with its title, the made time, then the first section's "Title: status" head
  // and its line.
  EXPECT_TRUE(text.starts_with("Quarn Diagnostics\nMade 2027-01-15 08:00:00 UTC\n\nQuarn: ok\n  Quarn 0.1.24 runs"))
      << text;
  for (const char* head : {"\nDaemon: ok\n", "\nEvent stream: ok\n", "\nShell command: ok\n", "\nLogin item: ok\n",
                           "\nUpdates: ok\n", "\nEarlier products: problem\n", "\nFiles: ok\n"})
    EXPECT_NE(text.find(head), std::string::npos) << head << "\n" << text;
  // Facts are indented by two spaces, and the home folder in them is already written as '~'.
  EXPECT_NE(text.find("  Home folder: ~/.quarn\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Port: 4000\n"), std::string::npos) << text;
  // A fact of several lines is indented under its name.
  EXPECT_NE(text.find("  Last lines of the start log:\n    quarn: started\n    GET /login?code=[hidden] from ~/x\n"),
            std::string::npos)
      << text;
  // Problem text is redacted like log lines: the home path becomes '~' and the token value is
  // hidden.
  EXPECT_NE(text.find("Quarn couldn't move ~/.corvel (token=[hidden])"), std::string::npos) << text;
  // "abc)" is checked rather than "abc" because the build text 0.1.24+abc rightly stays in the
  // report.
  for (const std::string& secret : {INSTALL_ID, std::string("Qz9"), std::string("/home/ana"), std::string("abc)")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;

  // The page's form carries the same sections and the same text.
  auto list = redacted(sections(o), o);
  // The sections are redacted against the same observed machine before they are rendered as JSON.
  auto j = report_json(list, o.made);
  // The JSON's text must equal the plain report of the same list, so the page and Copy Report show
  // the same words.
  EXPECT_EQ(j["text"], report_text(list, o.made));
  ASSERT_EQ(j["sections"].size(), 8u);
  EXPECT_EQ(j["sections"][1]["title"], "Daemon");
  EXPECT_EQ(j["sections"][1]["status"], "ok");
  // Index 6 is Earlier products in the fixed order, made a problem by the text set above.
  EXPECT_EQ(j["sections"][6]["status"], "problem");
  // made uses the same UTC form as the report's "Made" line.
  EXPECT_EQ(j["made"], "2027-01-15 08:00:00 UTC");
}

// Only the exact flag counts, at any position among the arguments.
TEST(DiagnosticsCommandLine, AskedForByItsFlag) {
  EXPECT_TRUE(wanted({"--diagnostics"}));
  EXPECT_TRUE(wanted({"--autostart", "--diagnostics"}));
  EXPECT_FALSE(wanted({}));
  // All three near misses are passed together, so a false result means none of them turns the
  // report on.
  EXPECT_FALSE(wanted({"--diagnostic", "-diagnostics", "--diagnostics=1"}));
}

}  // namespace
}  // namespace quarn::diagnostics
