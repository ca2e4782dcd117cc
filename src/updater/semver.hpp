#pragma once
// Semantic versions (semver.org 2.0): parsing and precedence, pre-releases
// included. Pure functions, any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::updater {

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata; ignored by comparisons

  std::string text() const;  // "1.2.3-rc.1+b5", without a leading "v"
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+build"; `allow_v` also takes one
// leading "v". Numbers carry no leading zeros and fit 64 bits.
std::optional<Semver> parse_semver(std::string_view text, bool allow_v = true);

// A version as feeds and signatures may write it, without its leading "v"s.
std::string without_v(std::string text);

// Precedence: numbers, then a release above its pre-releases, then
// identifier by identifier (numeric below alphanumeric, numbers by value,
// text by ASCII, more identifiers above fewer). Build metadata is ignored.
std::strong_ordering compare(const Semver& a, const Semver& b);

// Whether two version texts (as feeds, signatures, records and builds write
// them) name the same release: equal in precedence as semantic versions once
// their leading "v"s are dropped, so "v0.2.0" and "0.2.0+b1" are 0.2.0; texts
// that are not both semantic versions must be the same text.
bool same_version(std::string_view a, std::string_view b);

}  // namespace quarn::updater
