#pragma once
// Counting installations anonymously: the random install identifier that
// rides on every feed request with the application and system versions, and
// the user's choice to turn that off.
//
// Files in the home: "install-id" (the identifier and a line feed) and
// "no-install-count" (present while counting is off). `ID_LOCK` serialises
// every read and change of them in this process; a temporary name with the
// process id and a counter, renamed over "install-id", keeps processes that
// share a home from writing each other's half files.
//
// All functions block only for a few small file operations; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarn::updater {

struct Count {
  std::string id;       // the install identifier (a version-4 UUID, lower case)
  std::string version;  // the application's version
  std::string os;       // the system's product version; empty when unknown
};

// Where this copy lies and whether its home is settled (adoption). Until the
// set-up step wires adoption in, a copy reads as unplaced and is not counted.
struct CountPlace {
  std::function<bool()> in_applications;  // PLACE is InApplications
  std::function<bool()> settled;
};
void set_count_place(CountPlace place);

// The count for one feed request of version `version`, for the home of this
// process; nothing when this copy is not counted.
std::optional<Count> count_now(std::string_view version);

// The same with every input given (the home, the place, the product version).
std::optional<Count> count_now_in(const std::filesystem::path& home, std::string_view version,
                                  bool in_applications, bool settled, const std::string& os);

// The system's product version as a count carries it (VERSION_ID of
// /etc/os-release, valid UTF-8, trimmed); empty when it cannot be read.
std::string count_os();

// Whether counting is on in `home`: true unless "no-install-count" exists (a
// link counts as existing, a lookup error as absent).
bool counting(const std::filesystem::path& home);

// Turns counting on (removes "no-install-count") or off (removes
// "install-id", then writes "no-install-count"). The first error's text.
Status set_counting(const std::filesystem::path& home, bool on);

// The body of the `install_count_set` command: `set_counting` when the home
// is settled, else the text saying why the choice cannot be kept yet
// (`problem`: the adoption problem, if any). A write failure gives
// "Quarn couldn't keep this choice in {home} ({error})."
Status set_install_count(const std::filesystem::path& home, bool settled, bool on,
                         const std::optional<std::string>& problem);

// A new identifier from 16 bytes of /dev/urandom; the read error otherwise.
Result<std::string> uuid_v4();

// Whether `id` is a valid identifier: 36 characters, "-" at 8, 13, 18, 23,
// "4" at 14, one of "89ab" at 19, lower-case hexadecimal elsewhere.
bool valid_install_id(std::string_view id);

inline constexpr const char* kNoCountText =
    "Counting this install is off: Settings, Count this install anonymously.\n";

}  // namespace quarn::updater
