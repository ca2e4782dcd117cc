#pragma once
// The updater's two HTTPS requests (libcurl): the release document and the
// archive. TLS is verified against the system's trust store (or, for tests
// that call these functions directly, only against the authority file they
// pass); redirects are followed only to https; a connection that cannot be
// made in `connect_timeout`, or that moves fewer than `low_speed_bytes` per
// second for `low_speed_time`, is given up. Every request also has an overall
// deadline: the feed `feed_deadline`, the download `download_deadline` plus
// one second for every `download_rate` bytes of the size a successful answer
// announces (of `max_bytes` when it announces none). The body of an
// unsuccessful answer is never wanted: at most `error_body_cap` bytes of it
// are read before the request ends with its status. Both block the calling
// thread for at most their deadline; any thread except the main thread.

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
  // The whole feed request, from the first connect to the last byte.
  std::chrono::milliseconds feed_deadline{std::chrono::seconds(60)};
  // The download: this much for any answer, plus the announced size at
  // `download_rate` bytes per second.
  std::chrono::milliseconds download_deadline{std::chrono::minutes(2)};
  std::uint64_t download_rate = 32 * 1024;
  // What is read of the body of an answer that is not a success.
  std::uint64_t error_body_cap = 64 * 1024;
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
// A successful answer that did not arrive whole by its deadline. (An
// unsuccessful one ends with its status instead.)
std::string too_slow(std::chrono::milliseconds deadline);

// The deadline of a download whose answer announced `announced` bytes
// (nothing: no size announced, `max_bytes` counts instead).
std::chrono::milliseconds download_deadline_for(const HttpOptions& options, std::optional<std::uint64_t> announced,
                                                std::uint64_t max_bytes);

}  // namespace quarn::updater
