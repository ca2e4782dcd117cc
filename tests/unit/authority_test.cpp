/*
 * Checks how split_authority splits a URL authority into a lowercased host and an optional port
 * text, and how parse_port accepts only plain decimal numbers from 0 to 65535.
 */
#include <gtest/gtest.h>

#include "util/authority.hpp"

namespace quarn {
namespace {

TEST(Authority, SplitsHostAndPort) {
  struct Case {
    const char* authority;
    std::optional<std::string> host;
    std::optional<std::string> port;
  };
  // A bare trailing colon gives a port that is present but empty, while an unclosed bracket or any
  // text after ']' rejects the whole authority.
  const Case cases[] = {
      {"127.0.0.1:4321", "127.0.0.1", "4321"},
      {"LocalHost", "localhost", std::nullopt},
      {"user:pw@Host:80", "host", "80"},
      {"[::1]:8080", "[::1]", "8080"},
      {"[::1]", "[::1]", std::nullopt},
      {"host:", "host", ""},
      {"[::1", std::nullopt, std::nullopt},
      {"[::1]x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    auto hp = split_authority(c.authority);
    ASSERT_EQ(hp.has_value(), c.host.has_value());
    if (!hp) continue;
    EXPECT_EQ(hp->host, *c.host);
    EXPECT_EQ(hp->port.has_value(), c.port.has_value());
    if (hp->port) EXPECT_EQ(std::string(*hp->port), *c.port);
  }
}

TEST(Authority, PortsAreDecimalAndBounded) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", "+80", "80a", " 80", "99999999999"}) {
    EXPECT_FALSE(parse_port(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quarn
