/*
 * Runs the feed and download requests on a libcurl easy handle. `prepare` fixes the protocol, TLS,
 * timeout and header settings. `perform` attaches a `Transfer` that `on_data` and `on_progress`
 * share, runs the request, and turns the flags they left into one result. `on_data` reads the
 * status at the first block, refuses an oversize announcement, lets a download's deadline grow
 * with that size, counts and discards an unsuccessful body, and hands a successful body to the
 * sink. `on_progress` ends the transfer at its deadline.
 */
#include "updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/version.hpp"

namespace quarn::updater {
namespace {

// Runs libcurl's global setup once per process, whichever thread makes the first handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one handle and its header list, and frees both together; a failed init leaves `h` null for
// `prepare` to report.
struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    global_init();
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    if (headers) curl_slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

using Clock = std::chrono::steady_clock;

// The state one request shares between its callbacks; `status` stays 0 until the first block of a
// body arrives.
struct Transfer {
  std::uint64_t max = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;  // bytes of an unsuccessful answer's body
  bool too_large = false;
  bool stopped = false;
  bool cut_short = false;  // an unsuccessful answer's body passed its cap
  bool timed_out = false;
  long status = 0;
  CURL* h = nullptr;
  const std::function<bool(const char*, std::size_t)>* sink = nullptr;
  const HttpOptions* options = nullptr;
  // The download's deadline grows with the size its answer announces; the
  // feed's stays as set.
  bool grows = false;
  Clock::time_point start{};
  std::chrono::milliseconds allowed{0};
};

// Refuses a body whose announced or received size passes the cap, and holds
// back everything of an answer that is not a success, reading no more of it
// than its own cap.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The status and the announced length are read once, at the first block; a length of -1 means no
  // size was announced.
  if (t->status == 0) {
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &t->status);
    curl_off_t length = -1;
    curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    bool success = t->status >= 200 && t->status < 300;
    // An announced size over the cap fails before a single byte reaches the sink.
    if (success && length > 0 && static_cast<std::uint64_t>(length) > t->max) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (success && t->grows) {
      // With the defaults, an announced 10 MiB gives 120 s + 320 s = 440 s.
      t->allowed = download_deadline_for(
          *t->options, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt,
          t->max);
    }
  }
  // An unsuccessful body is counted and discarded. Past `error_body_cap` the request ends, and
  // `perform` reports it by its status.
  if (t->status < 200 || t->status >= 300) {
    t->dropped += n;
    if (t->dropped > t->options->error_body_cap) {
      t->cut_short = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // The check comes before the bytes are added, so the sink never sees a byte past the cap.
  if (t->received + n > t->max) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (!(*t->sink)(data, n)) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Ends the transfer once its deadline has passed. libcurl calls it at least
// once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer; `timed_out` tells `perform` why.
  if (Clock::now() - t->start < t->allowed) return 0;
  t->timed_out = true;
  return 1;
}

Status prepare(Easy& e, const std::string& url, const char* accept, const HttpOptions& o) {
  if (!e.h) return fail("Could not start an https request");
  // NOSIGNAL keeps libcurl from using signals for its timeouts, since these requests run on worker
  // threads. Only https is allowed, for the first request and for each redirect, with TLS 1.2 at
  // least and with the peer and host name verified.
  e.headers = curl_slist_append(e.headers, accept);
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.error);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (o.ca_file) {
    curl_easy_setopt(e.h, CURLOPT_CAINFO, o.ca_file->c_str());
    // Clearing the folder setting leaves the given file as the only source of trust.
    curl_easy_setopt(e.h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_data);
  return {};
}

// The flags are checked in order: an oversize body, a stopped sink, an unsuccessful status, the
// deadline, a refused protocol, and then any other libcurl error.
Result<long> perform(Easy& e, Transfer& t, const std::string& too_large_text, std::string* sink_error) {
  t.h = e.h;
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  t.start = Clock::now();
  CURLcode rc = curl_easy_perform(e.h);
  if (t.too_large) return fail(too_large_text);
  if (t.stopped && sink_error) return fail(*sink_error);
  // An unsuccessful answer is known by its status, whatever became of its
  // body: cut at its cap, or still arriving at the deadline.
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  if ((t.cut_short || t.timed_out) && status != 0 && (status < 200 || status >= 300)) return status;
  if (t.timed_out) return fail(too_slow(t.allowed));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return fail(kInsecureRedirect);
  if (rc != CURLE_OK) return fail(e.error[0] ? std::string(e.error) : std::string(curl_easy_strerror(rc)));
  return status;
}

}  // namespace

std::string user_agent() { return "quarn-updater/" + std::string(quarn::version()); }

std::string too_slow(std::chrono::milliseconds deadline) {
  // Rounds up: 1500 ms reads as 2 seconds.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline).count();
  return "The update server did not send its answer within " + std::to_string(seconds) + " seconds";
}

std::chrono::milliseconds download_deadline_for(const HttpOptions& options, std::optional<std::uint64_t> announced,
                                                std::uint64_t max_bytes) {
  // Whole seconds and the remainder are converted separately to keep the product small. Example:
  // 50000 bytes at 32768 per second gives 1000 + 17232·1000/32768 = 1525 ms, added to
  // `download_deadline`. A rate of 0 counts as 1.
  std::uint64_t bytes = announced.value_or(max_bytes);
  std::uint64_t rate = std::max<std::uint64_t>(options.download_rate, 1);
  // Milliseconds for the bytes; past about 35 years it makes no difference,
  // and the sum stays far from overflowing.
  std::uint64_t ms = std::min<std::uint64_t>(bytes / rate, 1ull << 30) * 1000 + bytes % rate * 1000 / rate;
  return options.download_deadline + std::chrono::milliseconds(ms);
}

Result<FeedAnswer> get_feed(const std::string& url, std::uint64_t max_bytes, const std::string& too_large_text,
                            const HttpOptions& options) {
  Easy e;
  if (auto st = prepare(e, url, "Accept: application/json", options); !st) return fail(st.error());
  FeedAnswer answer;
  // Collects the body in memory; `on_data` passes only a successful answer's bytes here, and
  // `max_bytes` bounds their total.
  std::function<bool(const char*, std::size_t)> sink = [&](const char* d, std::size_t n) {
    answer.body.append(d, n);
    return true;
  };
  // Without `grows`, the feed keeps `feed_deadline` whatever size is announced.
  Transfer t{.max = max_bytes, .sink = &sink, .options = &options, .allowed = options.feed_deadline};
  auto status = perform(e, t, too_large_text, nullptr);
  if (!status) return fail(status.error());
  answer.status = *status;
  return answer;
}

Status download(const std::string& url, std::uint64_t max_bytes, const std::string& too_large_text,
                const std::function<bool(const char*, std::size_t)>& sink, std::string& sink_error,
                const HttpOptions& options) {
  Easy e;
  if (auto st = prepare(e, url, "Accept: application/octet-stream", options); !st) return st;
  // Until an answer announces its size, the time allowed for any answer.
  Transfer t{.max = max_bytes, .sink = &sink, .options = &options, .grows = true,
             .allowed = options.download_deadline};
  auto status = perform(e, t, too_large_text, &sink_error);
  if (!status) return fail(status.error());
  // `perform` returns an unsuccessful status as a value; only here does it become the error text.
  if (*status < 200 || *status >= 300) {
    return fail("Download request failed with status: " + std::to_string(*status));
  }
  return {};
}

}  // namespace quarn::updater
