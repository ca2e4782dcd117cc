/*
 * Parses absolute addresses into scheme, authority and page parts, and builds the windows'
 * navigation rules on the parsed form. is_daemon_url, caller_is_local and nav_decision each parse
 * the text again, and daemon_url parses what it builds to confirm its host.
 */
#include "windows/address.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/context.hpp"
#include "util/authority.hpp"

namespace quarn::windows {

namespace {

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

[[noreturn]] void programming_error(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::optional<std::uint16_t> Address::effective_port() const {
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::string Address::page() const {
  std::string out = path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Address> parse_address(std::string_view text) {
  auto colon = text.find(':');
  // A leading ":" gives no scheme; a text such as "localhost:8080" still parses, with scheme
  // "localhost" and path "8080".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return std::nullopt;
  Address a;
  a.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment, then the query, come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    a.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    a.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority, so has_authority stays false and host stays empty.
  if (!rest.starts_with("//")) {
    a.path = std::string(rest);
    return a;
  }
  rest.remove_prefix(2);
  a.has_authority = true;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  a.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  auto hp = split_authority(authority);
  if (!hp) return std::nullopt;
  a.host = std::move(hp->host);
  if (hp->port && !hp->port->empty()) {
    auto port = parse_port(*hp->port);
    if (!port) return std::nullopt;
    a.port = *port;
  }
  return a;
}

bool is_session_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string session_page(std::string_view sid) { return "/s/" + std::string(sid); }

std::optional<std::string> session_of(std::string_view path) {
  // The identifier must be the whole rest: "/s/abc/x" fails because "/" is not an identifier
  // character.
  if (!path.starts_with("/s/")) return std::nullopt;
  auto sid = path.substr(3);
  if (!is_session_id(sid)) return std::nullopt;
  return std::string(sid);
}

std::string return_path(std::string_view stored) {
  // This is a prefix test, so "/loginfoo" also falls back to "/".
  if (stored.empty() || !stored.starts_with('/') || stored.starts_with("//") ||
      stored.starts_with("/login"))
    return "/";
  return std::string(stored);
}

std::string daemon_url(std::uint16_t port, std::string_view path) {
  if (!path.starts_with('/')) programming_error("valid daemon url");
  std::string out = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  auto parsed = parse_address(out);
  if (!parsed || parsed->host != "127.0.0.1") programming_error("valid daemon url");
  return out;
}

std::string offline_url() { return shell::local_url("/index.html"); }

std::string select_script(std::string_view sid) {
  return "window.__quarn && window.__quarn.select(\"" + std::string(sid) + "\")";
}

bool is_daemon_url(std::string_view address, const Ports& ports) {
  auto a = parse_address(address);
  if (!a || a->scheme != "http" || !a->has_authority || a->host != "127.0.0.1") return false;
  auto port = a->effective_port();
  return port && ports.contains(*port);
}

bool caller_is_local(std::string_view address) {
  auto a = parse_address(address);
  // Any written non-empty port disqualifies the address.
  return a && a->has_authority && a->scheme == shell::kLocalScheme && a->host == shell::kLocalHost &&
         !a->port;
}

Decision nav_decision(std::string_view address, const Ports& ports) {
  auto a = parse_address(address);
  if (!a) return Decision::Block;
  // A local http address on a port that is not granted, such as 9999 with ports {4000}, goes to
  // the browser rather than being blocked.
  if (a->scheme == "http") return is_daemon_url(address, ports) ? Decision::Stay : Decision::Browser;
  if (a->scheme == "https") return Decision::Browser;
  if (a->scheme == shell::kLocalScheme) return caller_is_local(address) ? Decision::Stay : Decision::Block;
  if (a->scheme == "about") return Decision::Stay;
  return Decision::Block;
}

}  // namespace quarn::windows
