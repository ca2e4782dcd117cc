#pragma once
// The release document of the update feed and the platform entry this
// program takes from it. Pure functions, any thread.
//
//   {"version": "v0.2.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64-app": {"url": "https://...", "signature": "..."}}}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/semver.hpp"
#include "util/result.hpp"

namespace quarn::updater {

// A release the feed offers, as taken out of the document for one platform.
struct Release {
  std::string version;               // the semantic version, without a leading "v"
  std::optional<std::string> notes;  // as the feed gives them (may be blank)
  std::optional<std::string> pub_date;
  std::string url;        // the archive
  std::string signature;  // the Base64 of a minisign signature file
  std::string platform;   // the key the entry was found under
};

inline constexpr std::string_view kInvalidFeed = "Could not fetch a valid release JSON from the remote";

// The platform keys tried, in order, for this system: "<os>-<arch>-app", then
// "<os>-<arch>" ("linux-x86_64-app", "linux-x86_64"; "aarch64" on Arm).
std::vector<std::string> platform_keys();

// Whether `text` is an RFC 3339 date-time ("2026-12-01T10:00:00Z",
// "2026-12-01T10:00:00.5+02:00").
bool rfc3339(std::string_view text);

// Reads the document: a valid one yields its release for the first of `keys`
// present; a malformed one fails with kInvalidFeed; a missing platform fails
// with the text naming the keys tried.
Result<Release> parse_release(std::string_view json_text, const std::vector<std::string>& keys);

// Whether `release` is newer than the running `current` version.
bool newer(const Release& release, std::string_view current);

}  // namespace quarn::updater
