/*
 * Checks the home folder and the socket's peer against the current user's uid, and turns each
 * Distrust into text for the socket exchange or the user.
 */
#include "daemon/trust.hpp"

#include "sys/files.hpp"
#include "sys/socket.hpp"
#include "sys/system.hpp"
#include "util/utf8.hpp"

namespace quarn {

std::optional<Distrust> home_distrust(const std::filesystem::path& home) {
  auto own = sys::ownership(home);
  // A failed stat, a non-folder or a foreign owner all give HomeNotOwned, checked before the mode,
  // so an unowned home never reports HomeShared.
  if (!own || !own->directory || own->uid != sys::own_uid()) return Distrust::HomeNotOwned;
  // 022 are the group and other write bits: mode 0755 passes, 0775 or 0757 gives HomeShared.
  if ((own->mode & 022) != 0) return Distrust::HomeShared;
  return std::nullopt;
}

std::optional<Distrust> peer_distrust(int fd) {
  auto uid = sys::peer_uid(fd);
  // A peer whose uid cannot be read counts as foreign.
  if (!uid || *uid != sys::own_uid()) return Distrust::ForeignPeer;
  return std::nullopt;
}

std::optional<Distrust> socket_distrust(const std::filesystem::path& home, int fd) {
  if (auto why = home_distrust(home)) return why;
  return peer_distrust(fd);
}

std::string distrust_reason(Distrust why) {
  switch (why) {
    case Distrust::HomeNotOwned:
      return "the daemon's home is not a folder of this user";
    case Distrust::HomeShared:
      return "other users can write to the daemon's home";
    case Distrust::ForeignPeer:
      return "another user's process answers on the daemon socket";
  }
  // Reached only for a value outside the enum, which then gives an empty reason.
  return {};
}

std::string distrust_problem(Distrust why, const std::filesystem::path& home, std::string_view then) {
  // The path is made valid UTF-8 so that it can always be shown to the user.
  const std::string h = lossy_utf8(home.string());
  const std::string next(then);
  switch (why) {
    case Distrust::HomeNotOwned:
      return h + " is not a folder of yours, so Quarn doesn't trust what answers there. Use a home folder of "
                 "your own (QUARN_HOME), then " + next + ".";
    case Distrust::HomeShared:
      return "Other users can change " + h + ", so Quarn doesn't trust what answers there. Make it yours "
             "alone with: chmod go-w " + h + ", then " + next + ".";
    case Distrust::ForeignPeer:
      return "A process of another user answers on " + h + "/daemon.sock, so Quarn doesn't talk to it. Stop "
             "it, then " + next + ".";
  }
  return {};
}

}  // namespace quarn
