#include "daemon/rpc.hpp"

#include "daemon/home.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

RpcError os_error(int code) { return RpcError{RpcError::Kind::Os, std::strerror(code), code}; }

// A time-out of zero means "no time-out" to the kernel, so anything left is
// rounded up to at least one microsecond.
bool set_timeout(int fd, int option, Clock::duration left) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
  if (us < 1) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::expected<void, RpcError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a daemon that hangs up must not kill us with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

template <class T>
std::optional<T> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Integers only: a float such as 5.0 or 1e3 is not a port or a pid.
  if (!it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool ok_is_true(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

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

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UnixStream::~UnixStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UnixStream, RpcError> UnixStream::connect(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, text.data(), text.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  UnixStream stream(fd);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
  return stream;
}

std::expected<nlohmann::json, RpcError> parse_reply(std::string_view line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RpcError{RpcError::Kind::InvalidData, e.what(), 0});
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
  const auto deadline = now() + limit;

  auto stream = UnixStream::connect(socket);
  if (!stream) return std::unexpected(stream.error());
  const int fd = stream->fd();

  // The write may wait the whole limit; the read time-out is set to the
  // time left before every read below.
  if (!set_timeout(fd, SO_SNDTIMEO, limit)) return std::unexpected(os_error(errno));

  std::string line = request.dump();
  line.push_back('\n');
  if (auto sent = write_all(fd, line); !sent) return std::unexpected(sent.error());

  std::string reply;
  char chunk[kReplyChunk];
  while (true) {
    const auto left = deadline - now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(
          RpcError{RpcError::Kind::TimedOut, "the daemon did not answer in time", 0});
    }
    if (!set_timeout(fd, SO_RCVTIMEO, left)) return std::unexpected(os_error(errno));
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) {
      return std::unexpected(
          RpcError{RpcError::Kind::UnexpectedEof, "socket closed before reply", 0});
    }
    // Only the new bytes can hold the first line feed.
    const std::size_t before = reply.size();
    reply.append(chunk, static_cast<std::size_t>(n));
    auto feed = reply.find('\n', before);
    if (feed != std::string::npos) return parse_reply(std::string_view(reply).substr(0, feed));
    if (reply.size() > kReplyLimit) {
      return std::unexpected(RpcError{RpcError::Kind::InvalidData, "reply too long", 0});
    }
  }
}

std::optional<PingInfo> ping_info_from(const nlohmann::json& reply) {
  if (!ok_is_true(reply)) return std::nullopt;
  PingInfo info;
  info.build = string_member(reply, "build");
  info.node = string_member(reply, "node");
  info.pid = unsigned_member<std::uint32_t>(reply, "pid");
  info.port = unsigned_member<std::uint16_t>(reply, "port");
  return info;
}

Result<LoginLink> login_link_from(const nlohmann::json& reply) {
  if (!ok_is_true(reply)) {
    if (reply.is_object()) {
      if (auto error = string_member(reply, "error")) return fail(*error);
    }
    return fail("could not mint a login code");
  }
  auto code = string_member(reply, "code");
  auto port = unsigned_member<std::uint16_t>(reply, "port");
  if (!code || !is_code(*code) || !port) return fail("the daemon sent a malformed login code");
  return LoginLink{*code, *port};
}

std::optional<PingInfo> ping_in(const std::filesystem::path& home) {
  auto reply = rpc(home / "daemon.sock", {{"op", "ping"}}, 1);
  if (!reply) return std::nullopt;
  return ping_info_from(*reply);
}

std::optional<std::uint16_t> ping() {
  auto info = ping_in(home_dir());
  if (!info) return std::nullopt;
  return info->port;
}

Result<LoginLink> mint_login_in(const std::filesystem::path& home) {
  auto reply = rpc(home / "daemon.sock", {{"op", "mint-code"}, {"purpose", "open"}}, 2);
  if (!reply) return fail(reply.error().message);
  return login_link_from(*reply);
}

Result<LoginLink> mint_login() { return mint_login_in(home_dir()); }

}  // namespace quarn
