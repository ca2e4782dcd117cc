#pragma once
// Short questions to the daemon over its Unix socket ("daemon.sock" in the
// home). Every exchange opens a fresh connection, writes one request line
// (compact JSON plus a line feed), reads one reply line and closes.
//
// All calls block the calling thread for at most their time limit, the
// connection set-up included: call them from worker threads, never from the
// thread that runs the user interface. They share nothing and may run in
// parallel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/trust.hpp"
#include "sys/fd.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quarn {

// A failed exchange: what went wrong and the text for the user.
struct RpcError {
  enum class Kind {
    Os,             // connect, write or read failed; message is the system's text
    TimedOut,       // "the daemon did not answer in time"
    UnexpectedEof,  // "socket closed before reply"
    InvalidData,    // "reply too long", or the JSON parser's message
    Untrusted,      // the home or the peer failed the checks of daemon/trust.hpp
  };
  Kind kind;
  std::string message;
  int code = 0;  // errno for Os, 0 otherwise
  std::optional<Distrust> distrust;  // set for Untrusted
};

// A connected Unix-domain stream socket, closed when the object goes away.
class UnixStream {
 public:
  UnixStream() = default;
  explicit UnixStream(sys::Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  // Creates a socket and connects it to `path`, waiting at most `limit` for
  // a daemon that does not accept; on failure the system's error (a full
  // queue past the limit is EAGAIN). Blocks for at most the limit.
  static std::expected<UnixStream, RpcError> connect(const std::filesystem::path& path,
                                                     std::chrono::steady_clock::duration limit);

 private:
  sys::Fd fd_;
};

// Bounds of a reply: read in chunks of this size, at most this many bytes
// without a line feed.
inline constexpr std::size_t kReplyChunk = 4096;
inline constexpr std::size_t kReplyLimit = 65536;

// One request/reply exchange on `socket` within `limit_seconds` whole
// seconds, connecting included. Nothing is sent to a daemon that fails the
// checks of daemon/trust.hpp (the socket's folder taken as its home): an
// Untrusted error whose message is `distrust_reason`. The request is written compactly with its
// keys in ascending order. Returns the reply line parsed as JSON; bytes
// after the reply's line feed are ignored. Blocks for at most the limit.
std::expected<nlohmann::json, RpcError> rpc(const std::filesystem::path& socket,
                                            const nlohmann::json& request, int limit_seconds);

// `rpc` with the clock that decides the deadline passed in, so that the
// deadline rules can be exercised without waiting for real time to pass.
// `now` must be monotonic.
std::expected<nlohmann::json, RpcError> rpc_with_clock(const std::filesystem::path& socket,
                                                       const nlohmann::json& request,
                                                       int limit_seconds, const SteadyNow& now);

// Parses a reply line (the bytes before its line feed) as one complete JSON
// value; a parse failure is an InvalidData error with the parser's message.
std::expected<nlohmann::json, RpcError> parse_reply(std::string_view line);

// What a daemon tells about itself. A member of the wrong type or out of
// range in the reply is simply absent.
struct PingInfo {
  std::optional<std::string> build;
  std::optional<std::string> node;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  bool operator==(const PingInfo&) const = default;
};

// A single-use login code for a window and the port of the daemon's web
// interface.
struct LoginLink {
  std::string code;
  std::uint16_t port = 0;
  bool operator==(const LoginLink&) const = default;
};

// The ping answer read from a reply value: nothing unless the reply is an
// object whose "ok" is the boolean true.
std::optional<PingInfo> ping_info_from(const nlohmann::json& reply);

// The mint answer read from a reply value: the link, the daemon's own
// "error" text, "could not mint a login code" or "the daemon sent a
// malformed login code".
Result<LoginLink> login_link_from(const nlohmann::json& reply);

// The time limits of the two questions.
inline constexpr int kPingLimitSeconds = 1;
inline constexpr int kMintLimitSeconds = 2;

// Asks the daemon of `home` who it is (1 second limit). Nothing when no
// daemon answers properly, whatever the reason.
std::optional<PingInfo> ping_in(const std::filesystem::path& home);

// `ping_in` that tells a daemon that cannot be trusted apart from no
// answer: the distrust, or else the answer (nothing when none came).
std::expected<std::optional<PingInfo>, Distrust> ping_checked(const std::filesystem::path& home);

// The port of the daemon of the home from `home_dir`, when one answers with
// a usable port. Blocks up to 1 second.
std::optional<std::uint16_t> ping();

// Mints a login code from the daemon of `home` (2 second limit); on failure
// the text for the user.
Result<LoginLink> mint_login_in(const std::filesystem::path& home);

// `mint_login_in` on the home from `home_dir`. Blocks up to 2 seconds.
Result<LoginLink> mint_login();

}  // namespace quarn
