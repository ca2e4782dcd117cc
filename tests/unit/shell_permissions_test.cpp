// The permission table: which page reaches which command.
#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/embedded.hpp"
#include "shell/permissions.hpp"
#include "shell/testing/fake_shell.hpp"

namespace quarn::shell {
namespace {

Capability daemon_grant(int port) {
  Capability c;
  c.identifier = "daemon-" + std::to_string(port);
  c.remote = {"http://127.0.0.1:" + std::to_string(port)};
  c.windows = {"*"};
  c.permissions = {"allow-sign-in",         "allow-login-item-enabled", "allow-set-login-item",
                   "allow-install-count-get", "allow-install-count-set", "allow-update-status",
                   "allow-install-update",  "allow-pick-folder",       "allow-dropped-paths",
                   kAllowStartDragging,     kAllowToggleMaximize};
  return c;
}

TEST(ParseOrigin, Table) {
  struct Case {
    const char* address;
    std::optional<Origin> want;
  } cases[] = {
      {"http://127.0.0.1:4000/s/abc?x=1#f", Origin{"http", "127.0.0.1", 4000}},
      {"http://127.0.0.1/", Origin{"http", "127.0.0.1", 80}},
      {"https://127.0.0.1:4000/", Origin{"https", "127.0.0.1", 4000}},
      {"HTTP://LocalHost:4000", Origin{"http", "localhost", 4000}},
      {"http://user@127.0.0.1:4000/", Origin{"http", "127.0.0.1", 4000}},
      {"http://127.0.0.1:4000@evil.example:4000/", Origin{"http", "evil.example", 4000}},
      {"quarn://localhost/index.html", Origin{"quarn", "localhost", 0}},
      {"http://[::1]:4000/", Origin{"http", "[::1]", 4000}},
      {"http://127.0.0.1:99999/", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://127.0.0.1:4x/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin(c.address), c.want) << c.address;
}

// Which of the application's commands a page reaches, by its address, with
// the static offline capability and a run-time grant for port 4000.
TEST(Permissions, PagesReachOnlyTheirCommands) {
  auto ctx = testing::default_context();
  Permissions perms(ctx.manifest, ctx.capabilities);
  ASSERT_TRUE(perms.add(daemon_grant(4000)));

  const char* offline_cmds[] = {"connect", "daemon_status", "install_service", "runtime_info",
                                "start_daemon"};
  const char* daemon_cmds[] = {"sign_in",           "pick_folder",        "dropped_paths",
                               "update_status",     "install_update",     "install_count_get",
                               "install_count_set", "login_item_enabled", "set_login_item"};
  struct Case {
    const char* page;
    bool offline;
    bool daemon;
  } cases[] = {
      {"quarn://localhost/index.html", true, false},
      {"quarn://localhost/other/page?x#y", true, false},
      {"quarn://evil/index.html", false, false},
      {"http://127.0.0.1:4000/", false, true},
      {"http://127.0.0.1:4000/s/abc?q=1#frag", false, true},
      {"http://127.0.0.1:4000/login?code=x", false, true},
      {"http://localhost:4000/", false, false},
      {"http://127.0.0.1:4001/", false, false},
      {"http://127.0.0.1/", false, false},
      {"https://127.0.0.1:4000/", false, false},
      {"http://127.0.0.2:4000/", false, false},
      {"about:blank", false, false},
      {"file:///index.html", false, false},
  };
  for (const auto& c : cases) {
    for (auto cmd : offline_cmds) EXPECT_EQ(perms.allows(cmd, c.page, "main-1"), c.offline) << c.page << " " << cmd;
    for (auto cmd : daemon_cmds) EXPECT_EQ(perms.allows(cmd, c.page, "main-1"), c.daemon) << c.page << " " << cmd;
    EXPECT_FALSE(perms.allows("perf_report", c.page, "main-1")) << c.page;
    EXPECT_EQ(perms.allows(kStartDraggingCommand, c.page, "main-1"), c.offline || c.daemon) << c.page;
    EXPECT_EQ(perms.allows(kToggleMaximizeCommand, c.page, "main-1"), c.offline || c.daemon) << c.page;
    EXPECT_FALSE(perms.allows("no_such_command", c.page, "main-1")) << c.page;
  }
}

TEST(Permissions, RunTimeGrantsAddAndStay) {
  auto ctx = testing::default_context();
  Permissions perms(ctx.manifest, ctx.capabilities);
  EXPECT_FALSE(perms.allows("sign_in", "http://127.0.0.1:4000/", "main-1")) << "before any grant";
  ASSERT_TRUE(perms.add(daemon_grant(4000)));
  EXPECT_TRUE(perms.allows("sign_in", "http://127.0.0.1:4000/", "main-1"));
  auto again = perms.add(daemon_grant(4000));
  EXPECT_FALSE(again) << "one capability per identifier";
  ASSERT_TRUE(perms.add(daemon_grant(5000)));
  EXPECT_TRUE(perms.allows("sign_in", "http://127.0.0.1:5000/", "main-1"));
  EXPECT_TRUE(perms.allows("sign_in", "http://127.0.0.1:4000/", "main-1")) << "old grant stays";
  EXPECT_EQ(perms.capabilities().size(), 3u);
}

TEST(Permissions, DenyWinsAndWindowsFilter) {
  auto ctx = testing::default_context();
  Permissions perms(ctx.manifest, ctx.capabilities);
  auto grant = daemon_grant(4000);
  ASSERT_TRUE(perms.add(grant));
  Capability deny;
  deny.identifier = "deny-sign-in-4000";
  deny.remote = {"http://127.0.0.1:4000"};
  deny.windows = {"main-2"};
  deny.permissions = {"deny-sign-in"};
  ASSERT_TRUE(perms.add(deny));
  EXPECT_TRUE(perms.allows("sign_in", "http://127.0.0.1:4000/", "main-1"));
  EXPECT_FALSE(perms.allows("sign_in", "http://127.0.0.1:4000/", "main-2")) << "deny wins";
  EXPECT_TRUE(perms.allows("pick_folder", "http://127.0.0.1:4000/", "main-2"));

  Capability only_one;
  only_one.identifier = "one-window";
  only_one.remote = {"http://127.0.0.1:6000"};
  only_one.windows = {"main-7"};
  only_one.permissions = {"allow-sign-in"};
  ASSERT_TRUE(perms.add(only_one));
  EXPECT_TRUE(perms.allows("sign_in", "http://127.0.0.1:6000/", "main-7"));
  EXPECT_FALSE(perms.allows("sign_in", "http://127.0.0.1:6000/", "main-8"));
}

TEST(Permissions, RefusesMalformedCapabilities) {
  auto ctx = testing::default_context();
  Permissions perms(ctx.manifest, ctx.capabilities);
  auto unknown = daemon_grant(4000);
  unknown.permissions.push_back("allow-everything");
  EXPECT_FALSE(perms.add(unknown));
  auto bad_origin = daemon_grant(4001);
  bad_origin.remote = {"not an address"};
  EXPECT_FALSE(perms.add(bad_origin));
  Capability nameless;
  EXPECT_FALSE(perms.add(nameless));
  EXPECT_EQ(perms.capabilities().size(), 1u) << "nothing was added";
}

// The embedded context: the configuration, the manifest with one allow and
// one deny per command, the static offline capability and the page.
TEST(Context, EmbeddedFilesBuild) {
  auto ctx = Context::build(embedded_files());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.product_name, "Quarn");
  EXPECT_EQ(ctx->config.identifier, "dev.quarn.desktop");
  EXPECT_EQ(ctx->config.version, "0.1.24");
  EXPECT_EQ(ctx->manifest.size(), 32u);
  ASSERT_TRUE(ctx->assets.contains("/index.html"));
  auto page = brotli_decode({reinterpret_cast<const std::uint8_t*>(ctx->assets["/index.html"].data()),
                             ctx->assets["/index.html"].size()});
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("<title>Quarn</title>"), std::string::npos);

  Permissions perms(ctx->manifest, ctx->capabilities);
  EXPECT_TRUE(perms.allows("start_daemon", local_url(), "main-1"));
  EXPECT_FALSE(perms.allows("sign_in", local_url(), "main-1"));
  EXPECT_FALSE(perms.allows("start_daemon", "http://127.0.0.1:4000/", "main-1"));

  // Each shipped page reaches its own commands only: the diagnostics command
  // from the diagnostics page (whatever its query or fragment), the offline
  // page's commands from the offline page.
  const std::string diag = local_url("/diagnostics.html");
  EXPECT_TRUE(ctx->assets.contains("/diagnostics.html"));
  EXPECT_TRUE(perms.allows("diagnostics", diag, "diagnostics"));
  EXPECT_TRUE(perms.allows("diagnostics", diag + "?x=1#top", "main-1"));
  for (const char* page : {"/index.html", "/", "/diagnostics.htm", "/diagnostics.html/x", "/DIAGNOSTICS.html"})
    EXPECT_FALSE(perms.allows("diagnostics", local_url(page), "diagnostics")) << page;
  for (const char* address : {"http://127.0.0.1:4000/diagnostics.html", "quarn://evil/diagnostics.html",
                              "https://localhost/diagnostics.html", "about:blank"})
    EXPECT_FALSE(perms.allows("diagnostics", address, "diagnostics")) << address;
  for (const char* c : {"start_daemon", "connect", "install_service", "sign_in"})
    EXPECT_FALSE(perms.allows(c, diag, "diagnostics")) << c;
  ASSERT_TRUE(perms.add(Capability{"daemon-4000", false, {"http://127.0.0.1:4000"}, {"*"},
                                   {"allow-sign-in", "allow-update-status"}, {}}));
  EXPECT_FALSE(perms.allows("diagnostics", "http://127.0.0.1:4000/", "main-1"));
}

TEST(Context, BuildFailsOnBrokenInput) {
  static const std::uint8_t junk[] = {1, 2, 3, 4};
  EmbeddedFile broken[] = {{"config/quarn.conf.json", junk, sizeof junk, 10}};
  EXPECT_FALSE(Context::build(broken));
  EXPECT_FALSE(Context::build({}));
  EXPECT_FALSE(parse_config(R"({"productName":"Quarn"})"));
  EXPECT_FALSE(parse_manifest(R"({"permissions":[{"allow":["x"]}]})"));
  EXPECT_FALSE(parse_capability(R"([1,2])"));
}

}  // namespace
}  // namespace quarn::shell
