// The performance settings read from the two variables, and the driver
// script's identifier list.
#include <gtest/gtest.h>

#include "app/perf.hpp"
#include "support/support.hpp"

namespace quarn::perf {
namespace {

using quarn::testing::ScopedEnv;
using Sids = std::vector<std::string>;

TEST(PerfConfig, SessionListAsTable) {
  const std::string sid64(64, 'a');
  const std::string sid65(65, 'b');
  struct Case {
    const char* sids;
    Sids want;
  };
  const std::string mixed = "one,," + std::string("a/b") + "," + sid65 + ",two";
  const std::string long_ok = sid64 + ",x";
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {",", {}},
      {mixed.c_str(), {"one", "two"}},             // empty piece, "/", 65 characters
      {"b,a,b", {"b", "a", "b"}},                  // order and repeats kept
      {"A-z_9,s.1,s 2, s3,", {"A-z_9"}},           // ".", spaces are no identifier characters
      {long_ok.c_str(), {sid64, "x"}},             // 64 characters is still one
      {"ok,\xC3\xA9t\xC3\xA9", {"ok"}},            // valid text, a non-ASCII piece dropped
      {"ok,\xFF\xFE", {}},                         // not UTF-8 text: no identifiers at all
      {"__SIDS__", {"__SIDS__"}},
  };
  for (const auto& c : cases) {
    auto got = config_from("/tmp/report.json", c.sids);
    ASSERT_TRUE(got) << (c.sids ? c.sids : "(unset)");
    EXPECT_EQ(got->sids, c.want) << (c.sids ? c.sids : "(unset)");
    EXPECT_EQ(got->out, std::filesystem::path("/tmp/report.json"));
  }
  EXPECT_FALSE(config_from(nullptr, "a,b"));
}

TEST(PerfConfig, OutputPathKeepsItsBytes) {
  auto c = config_from("/tmp/r\xFF\n port.json", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out.native(), "/tmp/r\xFF\n port.json");
  // An empty value is a setting too (writing to it fails later).
  auto empty = config_from("", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->out.empty());
}

TEST(PerfConfig, ReadsTheEnvironmentOnEveryCall) {
  {
    ScopedEnv out("QUARN_PERF_OUT", std::nullopt);
    ScopedEnv sids("QUARN_PERF_SIDS", "a,b");
    EXPECT_FALSE(config());
  }
  {
    ScopedEnv out("QUARN_PERF_OUT", "/x/report.json");
    ScopedEnv sids("QUARN_PERF_SIDS", std::nullopt);
    EXPECT_EQ(config(), (PerfConfig{"/x/report.json", {}}));
    ScopedEnv later("QUARN_PERF_SIDS", "s1,/,s2");
    EXPECT_EQ(config(), (PerfConfig{"/x/report.json", {"s1", "s2"}}));
  }
}

TEST(PerfDriver, IdentifiersReplaceEveryPlaceholderOnce) {
  std::string script = driver_script({"a", "b-2"});
  EXPECT_EQ(script.find("__SIDS__"), std::string::npos);
  EXPECT_NE(script.find(R"(var sids = ["a","b-2"];)"), std::string::npos);
  EXPECT_NE(driver_script({}).find("var sids = [];"), std::string::npos);
  // An identifier that reads like the placeholder is inserted, not expanded.
  std::string odd = driver_script({"__SIDS__"});
  EXPECT_NE(odd.find(R"(var sids = ["__SIDS__"];)"), std::string::npos);
  EXPECT_EQ(odd.find("__SIDS__"), odd.rfind("__SIDS__"));
}

}  // namespace
}  // namespace quarn::perf
