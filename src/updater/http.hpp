#pragma once
// The updater's two HTTPS requests (libcurl): the release document and the
// archive. TLS is verified against the system's trust store (or, for tests
// that call these functions directly, only against the authority file they
// pass); redirects are followed only to https; a connection that cannot be
// made in `connect_timeout`, or that moves fewer than `low_speed_bytes` per
// second for `low_speed_time`, is given up. Both block the calling thread for
// the whole transfer; any thread except the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace quarn::updater {

struct HttpOptions {
  // Trusted authorities instead of the system's store. Only tests set it;
  // the application never does, so a release build trusts the system store.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 256;
};

struct FeedAnswer {
  long status = 0;
  std::string body;  // empty unless the status is a success
};

// GET `url` with Accept "application/json". A body over `max_bytes` fails
// (before it is read whole) with `too_large_text`.
Result<FeedAnswer> get_feed(const std::string& url, std::uint64_t max_bytes, const std::string& too_large_text,
                            const HttpOptions& options);

// GET `url` with Accept "application/octet-stream" and the updater's user
// agent, handing each block to `sink` (which returns false to stop). A
// non-success status fails with "Download request failed with status: N"; a
// body over `max_bytes` fails with `too_large_text`; a sink that stops
// fails with the text it left in `sink_error`.
Status download(const std::string& url, std::uint64_t max_bytes, const std::string& too_large_text,
                const std::function<bool(const char*, std::size_t)>& sink, std::string& sink_error,
                const HttpOptions& options);

// The user agent of the download: "quarn-updater/<version>".
std::string user_agent();

// The text of a failed transfer: a redirect to something other than https
// becomes "The update server redirected to an address that is not https".
inline constexpr const char* kInsecureRedirect = "The update server redirected to an address that is not https";

}  // namespace quarn::updater
