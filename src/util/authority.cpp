/*
 * Reads the authority of an address into a lower-cased host and the raw port text; split_authority
 * leaves the port unchecked, and callers pass it to parse_port afterwards.
 */
#include "util/authority.hpp"

#include <charconv>

namespace quarn {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<HostPort> split_authority(std::string_view authority) {
  // The last "@" ends the user part, so "a@b@host:1" keeps "host:1".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    // Everything after the first ":" is port text, so "h:1:2" gives port "1:2", which parse_port
    // then rejects; the port view points into the caller's text.
    port = authority.substr(c + 1);
  }
  return HostPort{ascii_lower(host), port};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace quarn
