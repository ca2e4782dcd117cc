// The windows module's pure rules: the navigation policy, the return-path
// rule, session identifiers, daemon addresses, and which windows go offline
// or move to a new port.
#include <gtest/gtest.h>

#include "windows/address.hpp"
#include "windows/offline.hpp"

namespace quarn::windows {
namespace {

// Turns a Decision into text so a failed comparison prints a word; "?" covers any value outside
// the three enumerators.
const char* name(Decision d) {
  switch (d) {
    case Decision::Stay:
      return "stay";
    case Decision::Browser:
      return "browser";
    case Decision::Block:
      return "block";
  }
  return "?";
}

TEST(NavDecision, Table) {
  const Ports live = {4000};
  struct Case {
    const char* address;
    Ports ports;
    Decision want;
  } cases[] = {
      {"http://127.0.0.1:4000/", live, Decision::Stay},
      {"http://127.0.0.1:4000/s/abc?x=1#end", live, Decision::Stay},
      {"http://127.0.0.1:4000", live, Decision::Stay},
      {"HTTP://127.0.0.1:4000/", live, Decision::Stay},
      {"http://127.0.0.1:4001/", live, Decision::Browser},      // another port
      {"http://localhost:4000/s/abc", live, Decision::Browser},  // the host must be the literal
      {"http://127.0.0.1/", live, Decision::Browser},            // port 80
      {"http://127.0.0.1/", {80}, Decision::Stay},
      {"http://127.0.0.1:80/", {80}, Decision::Stay},
      {"http://127.0.0.1:4000/", {}, Decision::Browser},  // no live port
      {"http://example.com/", live, Decision::Browser},
      {"https://127.0.0.1:4000/", live, Decision::Browser},
      {"https://example.com/a?b#c", live, Decision::Browser},
      {"quarn://localhost/index.html", live, Decision::Stay},
      {"quarn://localhost/index.html", {}, Decision::Stay},
      {"quarn://evil/index.html", live, Decision::Block},
      {"quarn://localhost:8080/index.html", live, Decision::Block},
      {"about:blank", live, Decision::Stay},
      {"mailto:someone@example.com", live, Decision::Block},
      {"file:///etc/passwd", live, Decision::Block},
      {"data:text/html,<p>hi</p>", live, Decision::Block},
      {"blob:http://127.0.0.1:4000/6a3c", live, Decision::Block},
      {"javascript:alert(1)", live, Decision::Block},
      {"", live, Decision::Block},
      {"/relative", live, Decision::Block},
      {"http://127.0.0.1:99999/", live, Decision::Block},  // not an address at all
  };
  // Comparing names rather than enum values keeps failure output readable, and the address
  // identifies the row.
  for (const auto& c : cases)
    EXPECT_EQ(name(nav_decision(c.address, c.ports)), std::string(name(c.want))) << c.address;
}

TEST(CallerKinds, LocalAndDaemonPages) {
  EXPECT_TRUE(caller_is_local("quarn://localhost/index.html"));
  EXPECT_TRUE(caller_is_local("quarn://localhost/"));
  EXPECT_FALSE(caller_is_local("quarn://other/index.html"));
  EXPECT_FALSE(caller_is_local("http://localhost/index.html"));
  EXPECT_FALSE(caller_is_local("http://127.0.0.1:4000/"));
  EXPECT_TRUE(is_daemon_url("http://127.0.0.1:4000/x", {4000, 5000}));
  EXPECT_TRUE(is_daemon_url("http://user@127.0.0.1:5000/x", {4000, 5000}));
  EXPECT_FALSE(is_daemon_url("http://127.0.0.1:4000/x", {5000}));
  EXPECT_FALSE(is_daemon_url("https://127.0.0.1:4000/x", {4000}));
  EXPECT_FALSE(is_daemon_url("http://127.0.0.1.:4000/x", {4000}));
  EXPECT_FALSE(is_daemon_url("quarn://localhost/index.html", {0}));
}

// Anything not starting with a single '/' falls back to "/"; this includes "//evil.example/x". So
// does any path beginning with "/login", even "/loginx", while "/logi" is kept.
TEST(ReturnPath, Table) {
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"s/abc", "/"},
      {"//evil.example/x", "/"},
      {"/login", "/"},
      {"/login?code=abc", "/"},
      {"/loginx", "/"},
      {"/logi", "/logi"},
      {"/", "/"},
      {"/settings", "/settings"},
      {"/s/abc?tab=2#end", "/s/abc?tab=2#end"},
  };
  for (const auto& c : cases) EXPECT_EQ(return_path(c.stored), c.want) << '"' << c.stored << '"';
}

// Ids of 1 to 64 letters, digits, '-' or '_' are accepted. '/', '.', a space and non-ASCII bytes
// are refused.
TEST(SessionIds, Table) {
  EXPECT_FALSE(is_session_id(""));
  EXPECT_TRUE(is_session_id("a"));
  EXPECT_TRUE(is_session_id(std::string(64, 'x')));
  EXPECT_FALSE(is_session_id(std::string(65, 'x')));
  EXPECT_TRUE(is_session_id("Ab-9_z"));
  EXPECT_FALSE(is_session_id("a/b"));
  EXPECT_FALSE(is_session_id("a.b"));
  EXPECT_FALSE(is_session_id(".."));
  EXPECT_FALSE(is_session_id("a b"));
  EXPECT_FALSE(is_session_id("\xc3\xa9"));
  EXPECT_EQ(session_page("abc"), "/s/abc");
  EXPECT_EQ(session_of("/s/abc"), "abc");
  EXPECT_EQ(session_of("/s/" + std::string(64, 'x')), std::string(64, 'x'));
  // The segment after "/s/" must itself be a session id, so 65 characters, an empty id, a further
  // segment or another prefix give nullopt.
  EXPECT_EQ(session_of("/s/" + std::string(65, 'x')), std::nullopt);
  EXPECT_EQ(session_of("/s/"), std::nullopt);
  EXPECT_EQ(session_of("/s/abc/more"), std::nullopt);
  EXPECT_EQ(session_of("/x/abc"), std::nullopt);
  EXPECT_EQ(select_script("abc"), "window.__quarn && window.__quarn.select(\"abc\")");
}

// The loopback host and port are joined with the page as given, query and fragment included; 1 and
// 65535 are the ends of the port range.
TEST(DaemonUrl, PortAndPathUnchanged) {
  EXPECT_EQ(daemon_url(4000, "/"), "http://127.0.0.1:4000/");
  EXPECT_EQ(daemon_url(1, "/s/abc?x=1#y"), "http://127.0.0.1:1/s/abc?x=1#y");
  EXPECT_EQ(daemon_url(65535, "/login?code=a-b_c"), "http://127.0.0.1:65535/login?code=a-b_c");
  EXPECT_EQ(offline_url(), "quarn://localhost/index.html");
}

// EXPECT_DEATH runs each call in a child process. The abort it expects, whose message holds "valid
// daemon url", then ends only that child.
TEST(DaemonUrlDeathTest, APathWithoutSlashIsAProgrammingError) {
  EXPECT_DEATH(daemon_url(4000, "s/abc"), "valid daemon url");
  EXPECT_DEATH(daemon_url(4000, ""), "valid daemon url");
}

TEST(Address, Parts) {
  // User info is dropped from the host. The fragment begins at the first '#', so a later '?' stays
  // inside it.
  auto a = parse_address("http://u@127.0.0.1:4000/s/abc?x=1&y=2#frag?ment");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "http");
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 4000);
  EXPECT_EQ(a->path, "/s/abc");
  EXPECT_EQ(a->query, "x=1&y=2");
  EXPECT_EQ(a->fragment, "frag?ment");
  EXPECT_EQ(a->page(), "/s/abc?x=1&y=2#frag?ment");
  auto empty = parse_address("http://127.0.0.1:4000/?#");
  ASSERT_TRUE(empty);
  // An empty query or fragment is recorded as present, so page() writes "?" and "#" back.
  EXPECT_EQ(empty->page(), "/?#");  // an empty query and fragment are kept too
  EXPECT_FALSE(parse_address("no scheme here"));
  EXPECT_FALSE(parse_address("1http://x/"));
  EXPECT_FALSE(parse_address("http://127.0.0.1:4x/"));
  // No scheme, a scheme starting with a digit, a non-numeric port and an unclosed bracket all fail
  // to parse.
  EXPECT_FALSE(parse_address("http://[::1/"));
}

// ---------------------------------------------------------------------------
// Which windows move.

TEST(WindowsToOffline, DaemonAndUnreadableWindowsGoWithTheirPages) {
  // Windows on a granted daemon port, or whose address could not be read, are taken. Offline
  // pages, about:blank, ungranted ports and unparsable text stay where they are.
  std::vector<Listed> list = {
      {"main-1", "http://127.0.0.1:4000/s/one"},
      {"main-2", "http://127.0.0.1:4000/s/two?tab=2#end"},
      {"main-3", std::nullopt},                       // unreadable: taken, no path
      {"main-4", "quarn://localhost/index.html"},     // already offline
      {"main-5", "about:blank"},
      {"main-6", "http://127.0.0.1:3000/"},           // an old port, still granted
      {"main-7", "http://127.0.0.1:9999/"},           // never granted
      {"main-8", "not an address"},
  };
  // Each taken window keeps its page to come back to; an unreadable one has none. Output order
  // follows the input.
  std::vector<ToOffline> want = {
      {"main-1", "/s/one"},
      {"main-2", "/s/two?tab=2#end"},
      {"main-3", std::nullopt},
      {"main-6", "/"},
  };
  EXPECT_EQ(windows_to_offline(list, {3000, 4000}), want);
  EXPECT_TRUE(windows_to_offline({}, {4000}).empty());
}

TEST(WindowsToRetarget, OldPortsAndUnreadableWindowsMove) {
  // A window moves when it is on a granted port other than the new one, or when its address could
  // not be read.
  std::vector<Listed> list = {
      {"main-1", "http://127.0.0.1:4000/s/one?q=1#f"},  // old port: same page, new port
      {"main-2", "http://127.0.0.1:5000/s/two"},        // already on the new port
      {"main-3", std::nullopt},                         // unreadable, stored session page
      {"main-4", std::nullopt},                         // unreadable, stored login page
      {"main-5", std::nullopt},                         // unreadable, nothing stored
      {"main-6", "quarn://localhost/index.html"},       // offline page: comes back by connect
      {"main-7", "about:blank"},
      {"main-8", "http://127.0.0.1:7777/"},             // not a granted port
      {"main-9", "http://127.0.0.1:4000"},              // old port without a path
  };
  // Stored pages are used only for unreadable windows; main-6's stored page is ignored because its
  // address is readable.
  std::map<std::string, std::string> places = {
      {"main-3", "/s/three?x#y"}, {"main-4", "/login?code=zzz"}, {"main-6", "/s/six"}};
  // Stored pages pass through the return-path rule, so "/login?code=zzz" becomes "/". With nothing
  // stored, or with no path as for main-9, the window lands on "/".
  std::vector<ToRetarget> want = {
      {"main-1", "http://127.0.0.1:5000/s/one?q=1#f"},
      {"main-3", "http://127.0.0.1:5000/s/three?x#y"},
      {"main-4", "http://127.0.0.1:5000/"},
      {"main-5", "http://127.0.0.1:5000/"},
      {"main-9", "http://127.0.0.1:5000/"},
  };
  EXPECT_EQ(windows_to_retarget(list, 5000, {4000, 5000}, places), want);
  // Back on the same port: nothing on a daemon page moves.
  std::vector<Listed> same = {{"main-1", "http://127.0.0.1:4000/s/one"},
                              {"main-2", "quarn://localhost/index.html"}};
  // When the new port is the current one, no daemon window moves, and an offline page is never
  // moved here.
  EXPECT_TRUE(windows_to_retarget(same, 4000, {4000}, {}).empty());
}

}  // namespace
}  // namespace quarn::windows
