#pragma once
// Web addresses as the windows module needs them: the scheme, the host, the
// port, and the page part (path, query, fragment) of an address such as
// "http://127.0.0.1:4000/s/abc?tab=2#end", and the rules built on them that
// decide where a window belongs. Everything here is pure: no lock, no
// window, no daemon; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarn::windows {

// The parts of an absolute address. Addresses without an authority
// ("about:blank", "mailto:a@b", "data:...") have an empty host and their
// whole rest as `path`.
struct Address {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string host;    // lower case, without user info; "[::1]" keeps its brackets
  std::optional<std::uint16_t> port;  // as written, when written
  std::string path;
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"

  // The written port, else the scheme's default (80 for "http", 443 for
  // "https"), else nothing.
  std::optional<std::uint16_t> effective_port() const;
  // Path, then "?" and the query when there is one, then "#" and the
  // fragment when there is one.
  std::string page() const;
};

// Nothing when `text` is not an absolute address: no scheme, a malformed
// scheme, or an authority with a malformed or out-of-range port.
std::optional<Address> parse_address(std::string_view text);

using Ports = std::set<std::uint16_t>;

// Session identifiers: 1 to 64 characters, each an ASCII letter, an ASCII
// digit, "-" or "_".
bool is_session_id(std::string_view text);
// "/s/" followed by the identifier.
std::string session_page(std::string_view sid);
// The identifier of a session page, when `path` is "/s/" and a valid
// identifier and nothing else.
std::optional<std::string> session_of(std::string_view path);

// The return-path rule: a stored page path is used unchanged only when it is
// non-empty, begins with "/", does not begin with "//" and does not begin
// with "/login"; otherwise "/". Login addresses carry single-use codes and
// are never reopened.
std::string return_path(std::string_view stored);

// "http://127.0.0.1:" + port + path. `path` must begin with "/"; anything
// else is a programming error ("valid daemon url") and ends the process.
std::string daemon_url(std::uint16_t port, std::string_view path);

// The offline page shipped inside the application:
// "quarn://localhost/index.html".
std::string offline_url();

// The script that asks the page to select a session: the identifier is
// written as a double-quoted string literal (only valid identifiers reach
// it, so nothing needs escaping).
std::string select_script(std::string_view sid);

// The scheme is "http", the host exactly "127.0.0.1" and the port (80 when
// the address names none) is in `ports`.
bool is_daemon_url(std::string_view address, const Ports& ports);

// A page shipped inside the application: the shell's shipped-page scheme on
// host "localhost".
bool caller_is_local(std::string_view address);

// What a window does with a navigation.
enum class Decision { Stay, Browser, Block };

// The navigation policy, by scheme: "http" stays when it is a daemon page of
// `ports` and goes to the browser otherwise; "https" always goes to the
// browser; the shipped-page scheme stays on host "localhost" and is blocked
// elsewhere; "about" stays; every other scheme, and anything that is not an
// absolute address, is blocked.
Decision nav_decision(std::string_view address, const Ports& ports);

}  // namespace quarn::windows
