/*
 * Reads the daemon's lock file and pulls out the process id it names. `home_lock_pid` reads the
 * file without waiting and passes its bytes to `parse_lock`, which takes either a JSON object with
 * "pid" or a bare decimal number, then keeps the value within a range.
 */
#include "daemon/lock.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "sys/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace {

// The digit loop rejects signs, spaces and any other characters before `from_chars` runs, so "+12"
// passes while "+", "-1" and " 12" fail; a value past 64 bits fails as out of range.
bool parse_unsigned(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<std::uint32_t> parse_lock(std::string_view bytes) {
  if (!valid_utf8(bytes)) return std::nullopt;
  std::string_view text = trim_space(bytes);
  std::uint64_t pid = 0;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    auto it = json.find("pid");
    if (it == json.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      pid = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      pid = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  } else if (!parse_unsigned(text, pid)) {
    return std::nullopt;
  }
  // Rejects pids 0 and 1, and anything above 32 bits, which also makes the cast below lossless.
  if (pid < 2 || pid > 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> home_lock_pid(const std::filesystem::path& home) {
  auto bytes = sys::read_file_no_wait(home / "daemon.lock");
  if (!bytes) return std::nullopt;
  return parse_lock(*bytes);
}

}  // namespace quarn
