/*
 * Decides whether a page in a window may run a bridge command. A capability covers pages by window
 * label, local page path and remote origin, and names permissions. The manifest, which the
 * constructor extends with shell_permissions(), maps each permission to allow and deny lists of
 * commands. All reads and writes of the table go through table_.with_lock.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <set>

#include "util/authority.hpp"

namespace quarn::shell {

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = ascii_lower(address.substr(0, colon));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto hp = split_authority(authority);
  if (!hp || hp->host.empty()) return std::nullopt;
  Origin o{scheme, std::move(hp->host), 0};
  if (hp->port && !hp->port->empty()) {
    auto port = parse_port(*hp->port);
    if (!port) return std::nullopt;
    o.port = *port;
  } else if (hp->port) {
    return std::nullopt;  // "host:" without digits
  } else if (scheme == "http") {
    o.port = 80;
  } else if (scheme == "https") {
    o.port = 443;
  }
  return o;
}

bool is_local_page(std::string_view address) {
  auto o = parse_origin(address);
  // The local scheme gets no default port, so a match needs no written port, or one that parses to
  // 0.
  return o && o->scheme == kLocalScheme && o->host == kLocalHost && o->port == 0;
}

std::string local_path(std::string_view address) {
  auto slashes = address.find("://");
  if (slashes == std::string_view::npos) return {};
  std::string_view rest = address.substr(slashes + 3);
  auto start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] != '/') return "/";
  rest.remove_prefix(start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// The window test comes first. A local page passes when pages is empty or lists its exact path.
// Otherwise the page's origin must equal a remote entry, and entries that do not parse are
// skipped.
bool covers(const Capability& cap, std::string_view address, std::string_view window_label) {
  if (!contains(cap.windows, "*") && !contains(cap.windows, window_label)) return false;
  if (cap.local && is_local_page(address) && (cap.pages.empty() || contains(cap.pages, local_path(address))))
    return true;
  auto page = parse_origin(address);
  if (!page) return false;
  for (const auto& r : cap.remote) {
    auto o = parse_origin(r);
    if (o && *o == *page) return true;
  }
  return false;
}

Permissions::Permissions(std::vector<Permission> manifest, std::vector<Capability> statics) {
  // Statics are stored as given, without validate.
  for (auto& p : shell_permissions()) manifest.push_back(std::move(p));
  table_.with_lock([&](Table& t) {
    t.manifest = std::move(manifest);
    t.caps = std::move(statics);
  });
}

// Rejects an empty or already used identifier, a permission missing from the manifest, and a
// remote origin that is not http or https.
Status Permissions::validate(const Table& t, const Capability& cap) {
  if (cap.identifier.empty()) return fail("a capability needs an identifier");
  for (const auto& c : t.caps)
    if (c.identifier == cap.identifier)
      return fail("capability \"" + cap.identifier + "\" already exists");
  for (const auto& p : cap.permissions) {
    bool known = std::any_of(t.manifest.begin(), t.manifest.end(),
                             [&](const Permission& m) { return m.identifier == p; });
    if (!known) return fail("capability \"" + cap.identifier + "\": unknown permission \"" + p + "\"");
  }
  for (const auto& r : cap.remote) {
    auto o = parse_origin(r);
    if (!o || (o->scheme != "http" && o->scheme != "https"))
      return fail("capability \"" + cap.identifier + "\": invalid remote origin \"" + r + "\"");
  }
  return {};
}

Status Permissions::add(Capability cap) {
  // Validation and append run in one with_lock call, so the duplicate check sees the table the
  // capability joins.
  return table_.with_lock([&](Table& t) -> Status {
    if (auto st = validate(t, cap); !st) return st;
    t.caps.push_back(std::move(cap));
    return {};
  });
}

// Deny beats allow across all covering capabilities: if one allows "x" and another denies it, the
// result is false in either order. A command in no allow list is refused.
bool Permissions::allows(std::string_view command, std::string_view page_address,
                         std::string_view window_label) const {
  return table_.with_lock([&](const Table& t) {
    bool allowed = false;
    for (const auto& cap : t.caps) {
      if (!covers(cap, page_address, window_label)) continue;
      for (const auto& pid : cap.permissions) {
        for (const auto& m : t.manifest) {
          if (m.identifier != pid) continue;
          if (contains(m.deny, command)) return false;
          if (contains(m.allow, command)) allowed = true;
        }
      }
    }
    return allowed;
  });
}

std::vector<Capability> Permissions::capabilities() const {
  return table_.with_lock([](const Table& t) { return t.caps; });
}

std::string refused_text(std::string_view command) {
  return std::string(command) + " not allowed on this page: no capability of the page allows it";
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace quarn::shell
