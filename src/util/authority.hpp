#pragma once
// The authority part of an address ("user@host:port", "[::1]:8080"): one
// reading for the permission table and the windows' address rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct HostPort {
  std::string host;                      // in lower case; brackets kept for IPv6
  std::optional<std::string_view> port;  // the text after ':', when there is one
};

// Drops any user part; nothing for an unclosed "[" or text after "]" that is
// not ":port". The port text is not checked here (see `parse_port`).
std::optional<HostPort> split_authority(std::string_view authority);

// A decimal port of at most 65535, all digits; nothing otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace quarn
