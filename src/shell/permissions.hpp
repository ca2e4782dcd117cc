#pragma once
// The permission table: which page may call which command. A call is allowed
// only when some capability that covers the calling document's committed
// address and window allows the command, and none of them denies it (deny
// wins). Static capabilities come from the context; more are added at run
// time (`add`) and never removed.
//
// Thread: every member may be called from any thread; the table has its own
// lock, held only for one lookup or one addition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quarn::shell {

// The scheme, host and port of an address. The port is the scheme's default
// (80 for "http", 443 for "https") when the address names none, and 0 for
// schemes without a default.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user info
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// Parses "scheme://[user@]host[:port][/path...]". Nothing for addresses
// without an authority ("about:blank", "data:...") or with a malformed port.
std::optional<Origin> parse_origin(std::string_view address);

// Whether `address` is a page of the shipped-page scheme on host "localhost".
bool is_local_page(std::string_view address);

// The path of an address ("quarn://localhost/a.html?x#y" -> "/a.html"); "/"
// when it has none.
std::string local_path(std::string_view address);

// Whether a capability covers a page address and a window label.
bool covers(const Capability& cap, std::string_view address, std::string_view window_label);

class Permissions {
 public:
  Permissions() = default;
  // `manifest`: the application's permissions; the shell's own two window
  // permissions are always known in addition.
  Permissions(std::vector<Permission> manifest, std::vector<Capability> statics);

  // Adds a capability. Fails, leaving the table unchanged, when a capability
  // of that identifier exists, a permission is unknown, or a remote origin
  // does not parse.
  Status add(Capability cap);

  // The check the command bridge makes before anything else.
  bool allows(std::string_view command, std::string_view page_address,
              std::string_view window_label) const;

  std::vector<Capability> capabilities() const;

 private:
  struct Table {
    std::vector<Permission> manifest;
    std::vector<Capability> caps;
  };
  static Status validate(const Table& t, const Capability& cap);
  Guarded<Table> table_;
};

// The shell's own refusal text for a command that the calling page may not
// call, and for a command that no handler knows.
std::string refused_text(std::string_view command);
std::string unknown_command_text(std::string_view command);

}  // namespace quarn::shell
