/*
 * Runs one request/reply exchange with the daemon over its Unix socket and turns the replies into
 * ping and login answers. `rpc_with_clock` connects, checks trust, writes one JSON line and reads
 * until the first line feed, all against one deadline taken at the start. `ping_info_from` and
 * `login_link_from` read the reply value, and the ping and mint helpers build on `rpc` using the
 * home's "daemon.sock".
 */
#include "daemon/rpc.hpp"

#include <chrono>
#include <cstring>

#include "daemon/home_dir.hpp"
#include "sys/socket.hpp"
#include "util/json_fields.hpp"

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

// Carries the errno as `code` alongside the system's text; the error has no distrust attached.
RpcError os_error(int code) { return RpcError{RpcError::Kind::Os, sys::error_text(code), code, std::nullopt}; }

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (const std::string* s = string_field(object, key)) return *s;
  return std::nullopt;
}

// Accepts only a non-empty run of ASCII letters, digits, '-' and '_'. For example "ab-9_Z" passes,
// while "" and "a b" fail, and `login_link_from` then reports a malformed code.
bool is_code(const std::string& code) {
  if (code.empty()) return false;
  for (unsigned char c : code) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!fits) return false;
  }
  return true;
}

}  // namespace

std::expected<UnixStream, RpcError> UnixStream::connect(const std::filesystem::path& path,
                                                        Clock::duration limit) {
  auto fd = sys::connect_unix(path, limit);
  if (!fd) return std::unexpected(os_error(fd.error()));
  return UnixStream(std::move(*fd));
}

// The throwing parse is used so that the parser's own message becomes the error text. A line
// holding more than one complete value fails to parse.
std::expected<nlohmann::json, RpcError> parse_reply(std::string_view line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RpcError{RpcError::Kind::InvalidData, e.what(), 0, std::nullopt});
  }
}

std::expected<nlohmann::json, RpcError> rpc(const std::filesystem::path& socket,
                                            const nlohmann::json& request, int limit_seconds) {
  return rpc_with_clock(socket, request, limit_seconds, [] { return Clock::now(); });
}

std::expected<nlohmann::json, RpcError> rpc_with_clock(const std::filesystem::path& socket,
                                                       const nlohmann::json& request,
                                                       int limit_seconds, const SteadyNow& now) {
  const auto limit = std::chrono::seconds(limit_seconds);
  // The deadline is fixed before connecting, so the time the connect takes is counted against the
  // same limit.
  const auto deadline = now() + limit;

  // The connect waits the whole limit at most (a daemon that does not accept
  // fills its queue); the write and every read below wait only for the time
  // left.
  auto stream = UnixStream::connect(socket, limit);
  if (!stream) return std::unexpected(stream.error());
  const int fd = stream->fd();
  // This check runs before anything is written. The reason is kept in the error so that
  // `ping_checked` can tell distrust apart from other failures.
  if (auto why = socket_distrust(socket.parent_path(), fd)) {
    return std::unexpected(RpcError{RpcError::Kind::Untrusted, distrust_reason(*why), 0, why});
  }
  auto timed_out = [] {
    return std::unexpected(RpcError{RpcError::Kind::TimedOut, "the daemon did not answer in time", 0, std::nullopt});
  };
  // A connect can use up the whole limit. With a 1 s limit and a 1 s connect, the time left is
  // zero and the call times out without writing.
  if (const auto left = deadline - now(); left <= Clock::duration::zero()) {
    return timed_out();
  } else if (auto set = sys::set_send_timeout(fd, left); !set) {
    return std::unexpected(os_error(set.error()));
  }

  std::string line = request.dump();
  line.push_back('\n');
  if (auto sent = sys::send_all(fd, line); !sent) return std::unexpected(os_error(sent.error()));

  std::string reply;
  char chunk[kReplyChunk];
  while (true) {
    // Each read's timeout is recomputed from the time left, so a run of slow chunks cannot stretch
    // the exchange past the deadline.
    const auto left = deadline - now();
    if (left <= Clock::duration::zero()) return timed_out();
    if (auto set = sys::set_receive_timeout(fd, left); !set) {
      return std::unexpected(os_error(set.error()));
    }
    auto n = sys::read_some(fd, chunk, sizeof chunk);
    if (!n) return std::unexpected(os_error(n.error()));
    if (*n == 0) {
      return std::unexpected(
          RpcError{RpcError::Kind::UnexpectedEof, "socket closed before reply", 0, std::nullopt});
    }
    // Only the new bytes can hold the first line feed.
    const std::size_t before = reply.size();
    reply.append(chunk, *n);
    auto feed = reply.find('\n', before);
    if (feed != std::string::npos) return parse_reply(std::string_view(reply).substr(0, feed));
    // The size is only checked after searching for a line feed, so unfinished data may exceed
    // `kReplyLimit` by less than one chunk before this error.
    if (reply.size() > kReplyLimit) {
      return std::unexpected(RpcError{RpcError::Kind::InvalidData, "reply too long", 0, std::nullopt});
    }
  }
}

std::optional<PingInfo> ping_info_from(const nlohmann::json& reply) {
  // Each member is read on its own, so a reply with "ok" true but no usable port still yields an
  // answer with `port` empty.
  if (!true_field(reply, "ok")) return std::nullopt;
  PingInfo info;
  info.build = string_member(reply, "build");
  info.node = string_member(reply, "node");
  info.pid = unsigned_field<std::uint32_t>(reply, "pid");
  info.port = unsigned_field<std::uint16_t>(reply, "port");
  return info;
}

Result<LoginLink> login_link_from(const nlohmann::json& reply) {
  if (!true_field(reply, "ok")) {
    // The daemon's own "error" text takes precedence over the generic message.
    if (auto error = string_member(reply, "error")) return fail(*error);
    return fail("could not mint a login code");
  }
  auto code = string_member(reply, "code");
  auto port = unsigned_field<std::uint16_t>(reply, "port");
  if (!code || !is_code(*code) || !port) return fail("the daemon sent a malformed login code");
  return LoginLink{*code, *port};
}

std::expected<std::optional<PingInfo>, Distrust> ping_checked(const std::filesystem::path& home) {
  auto reply = rpc(home / "daemon.sock", {{"op", "ping"}}, kPingLimitSeconds);
  // Only an Untrusted error becomes the unexpected branch; any other failure becomes an empty
  // answer.
  if (!reply) {
    if (reply.error().distrust) return std::unexpected(*reply.error().distrust);
    return std::optional<PingInfo>();
  }
  return ping_info_from(*reply);
}

std::optional<PingInfo> ping_in(const std::filesystem::path& home) {
  return ping_checked(home).value_or(std::nullopt);
}

std::optional<std::uint16_t> ping() {
  auto info = ping_in(home_dir());
  // A daemon that answers without a usable port counts as no answer.
  if (!info) return std::nullopt;
  return info->port;
}

Result<LoginLink> mint_login_in(const std::filesystem::path& home) {
  auto reply = rpc(home / "daemon.sock", {{"op", "mint-code"}, {"purpose", "open"}},
                   kMintLimitSeconds);
  // Any error text from the exchange, including a distrust reason, is passed on as the text for
  // the user.
  if (!reply) return fail(reply.error().message);
  return login_link_from(*reply);
}

Result<LoginLink> mint_login() { return mint_login_in(home_dir()); }

}  // namespace quarn
