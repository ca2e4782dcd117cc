#pragma once
// Whether what answers on a home's "daemon.sock" may be believed. A ping's
// port becomes the origin that gets the page commands, a login code signs a
// window in, an event moves the windows: all of them only from a daemon of
// this user, in a home that no one else can change. The folder must be a
// folder owned by this user that neither its group nor others may write to,
// and the process at the other end of the socket must run as this user.
//
// Synchronous and cheap (one stat, one getsockopt); any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

enum class Distrust {
  HomeNotOwned,  // the home is not a folder, or another user's
  HomeShared,    // its group or others may write to it
  ForeignPeer,   // the socket's peer runs as another user
};

// Looks at the home (links followed). Nothing when it can be trusted.
std::optional<Distrust> home_distrust(const std::filesystem::path& home);

// Looks at the peer of the connected Unix socket `fd`. A peer whose user
// cannot be asked counts as foreign.
std::optional<Distrust> peer_distrust(int fd);

// Both, for a socket connected to a path in `home`: the home first.
std::optional<Distrust> socket_distrust(const std::filesystem::path& home, int fd);

// The reason in the words of the socket exchange's own errors (lower case,
// no full stop): what a refused login code reports.
std::string distrust_reason(Distrust why);

// The sentence for the user, naming the home; `then` says how to go on
// ("open Quarn again", "click Start in Quarn").
std::string distrust_problem(Distrust why, const std::filesystem::path& home, std::string_view then);

}  // namespace quarn
