#pragma once
// The administrator step of an update: where this user cannot exchange the
// bundle, /usr/bin/pkexec runs the installed bundle's own program in its
// install mode (`kInstallFlag` ARCHIVE BUNDLE), and the prompt names that
// program. Running as root, the install mode trusts nothing the user's
// processes can still change:
//
//   1. BUNDLE must be the bundle the running program lies in;
//   2. the archive and its signature (ARCHIVE + ".minisig") are copied into a
//      folder that root makes beside the bundle (mode 0700), and the copy is
//      verified against the release key built into the running program; its
//      signed version must be newer than the running program's;
//   3. the copy is unpacked there (with the checks of `extract_bundle`), and
//      everything of the new bundle is given to root with no group or other
//      write bit;
//   4. the new bundle is exchanged with the old one through descriptors of
//      the two folders (the folder beside the bundle may be the user's, who
//      may rename things in it meanwhile), and the old one is removed.
//
// The user's side (`ask_administrator`) only hands the two paths over; what
// it had unpacked or verified counts for nothing once the prompt is open.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/archive.hpp"
#include "util/result.hpp"

namespace quarn::updater {

// The switch that starts quarn-desktop in its install mode.
inline constexpr const char* kInstallFlag = "--install-update";
// What runs the administrator prompt.
inline constexpr const char* kPkexec = "/usr/bin/pkexec";

inline constexpr const char* kAuthFailed = "Authentication failed or was cancelled";
inline constexpr const char* kNoPkexec =
    "Installing this update needs administrator rights, but /usr/bin/pkexec, which asks for them, is not installed";

// Whether this user can exchange `bundle` with a new tree beside it: the
// folder it lies in is writable, the bundle itself is writable (a folder
// moved to another parent has its ".." rewritten), and a sticky folder lets
// this user move it. When not, the install needs the administrator step.
bool bundle_exchangeable(const std::filesystem::path& bundle);

// Fails unless `program` (and the folders of its bundle above it, up to
// `bundle`) belongs to root and is writable by no one else: pkexec is never
// asked to run, as root, what this user could have rewritten.
Status check_root_program(const std::filesystem::path& program, const std::filesystem::path& bundle);

// Runs `pkexec` (the fixed /usr/bin/pkexec, `kPkexec`; tests name a stand-in)
// with `program` `kInstallFlag` `archive` `bundle`, and waits for it (as long
// as the prompt stays open). `archive` + ".minisig" holds the signature. The
// result is the install mode's own error text, `kAuthFailed` for a dismissed
// or refused prompt, `kNoPkexec` when there is no pkexec.
Status ask_administrator(const std::filesystem::path& pkexec, const std::filesystem::path& program,
                         const std::filesystem::path& archive, const std::filesystem::path& bundle);

struct PrivilegedOptions {
  // The running program's version and its release key (the Base64 of a
  // minisign ".pub" file), from its own configuration.
  std::string current_version;
  std::string pubkey;
  bool require_signed_version = true;
  std::uint64_t max_archive;
  ExtractLimits extract;
  // The bundle the running program lies in: the only one it replaces.
  std::filesystem::path own_bundle;

  PrivilegedOptions();
};

// The install mode's work (steps 1 to 4 above). Changes the working
// directory while it runs (the process does nothing else then) and sets it
// back to "/". Blocks for the whole install.
Status install_privileged(const std::filesystem::path& archive, const std::filesystem::path& bundle,
                          const PrivilegedOptions& options);

// The install mode's entry, given the arguments after `kInstallFlag`:
// exactly the archive and the bundle. Prints an error's text on standard
// output; returns 0 on success, 1 otherwise.
int install_main(const std::vector<std::string>& args, const PrivilegedOptions& options);

}  // namespace quarn::updater
