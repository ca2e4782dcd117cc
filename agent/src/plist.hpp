#pragma once
// A reader for the few values the agent needs from a bundle's Info.plist
// (an XML property list).

#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The value of `key` in the top-level dictionary of the XML property list
// `text` when it is an <integer>; nullopt when the key is absent, holds
// another kind of value, or the text is not a property list.
std::optional<long long> plist_integer(std::string_view text, std::string_view key);

// Whether the agent bundle whose Info.plist is at `path` speaks the keep
// protocol: `QuarnKeeperProtocol`, or failing that `CorvelKeeperProtocol`,
// is an integer above 0.
bool speaks_keep_protocol(const std::string& info_plist_path);

}  // namespace agent
