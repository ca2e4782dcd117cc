#pragma once
// The update engine: asks the release feed, and downloads, verifies and
// installs a release in place of the running bundle.
//
// Install, in order: the signature is parsed and its key identifier checked;
// the archive is streamed to a temporary file beside the bundle while its
// minisign hash is computed; the signature, its trusted comment and the
// comment's "version:" field are verified; only then is the archive unpacked
// into a temporary folder beside the bundle (same file system), checked to
// be one complete bundle of this product, and exchanged with the bundle in
// one step (renameat2 RENAME_EXCHANGE); the old tree is removed last. At
// every instant a complete bundle is at the bundle's path. A failure at any
// step leaves the installed bundle as it was and removes the temporary
// files; the leftovers of an install that was killed are removed by the next.
//
// Where this user cannot exchange the bundle (`bundle_exchangeable`), the
// archive is downloaded and verified into a private temporary folder, and the
// administrator step (privileged.hpp) does the rest as root from the archive
// alone: it verifies, unpacks and exchanges by itself.
//
// Every function blocks for its whole work (network and disk); run them on a
// worker thread, never on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/archive.hpp"
#include "updater/http.hpp"
#include "updater/privileged.hpp"
#include "updater/release.hpp"
#include "util/result.hpp"

namespace quarn::updater {

// Points of an install, for tests that stop it there.
enum class Stage { Downloading, Verified, Extracting, Exchanged };

struct EngineOptions {
  std::string current_version;
  std::vector<std::string> platform_keys = updater::platform_keys();
  // The public key as the configuration holds it (the Base64 of a minisign
  // ".pub" file).
  std::string pubkey;
  bool require_signed_version = true;
  HttpOptions http;
  std::uint64_t max_download;
  ExtractLimits extract;
  // Called at each stage (Downloading and Extracting once per block/entry).
  std::function<void(Stage)> on_stage;
  // Called right after the exchange with the temporary folder that now holds
  // the previous bundle (as <folder>/<bundle name>), before that folder is
  // removed; it may move the folder away to keep it. Not called when the
  // administrator step put the new bundle in place.
  std::function<void(const std::filesystem::path&)> on_exchanged;
  // Whether this user can exchange the bundle without the administrator
  // step (default: `bundle_exchangeable`); tests that run as root set it.
  std::function<bool(const std::filesystem::path&)> exchangeable;
  // The administrator step: the program that asks (always /usr/bin/pkexec;
  // tests name a stand-in) and the program it runs as root (empty: this
  // running program, which lies in the bundle it replaces).
  std::filesystem::path pkexec = kPkexec;
  std::filesystem::path admin_program;

  EngineOptions();
};

// Error texts users can meet.
inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kSignatureFailed = "The signature verification failed";
inline constexpr const char* kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr const char* kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
// "The update was signed for version {} but the update endpoint announced version {}. ..."
std::string signed_for_other_version(const std::string& signed_version, const std::string& announced);
// The text of a download over the cap.
std::string download_too_large(std::uint64_t max);

// Refuses an endpoint whose scheme is not https.
Status check_endpoint(const std::string& url);

// Asks the feed at `url`: a release newer than `options.current_version`,
// nothing (204, or no newer version), or the error text.
Result<std::optional<Release>> check_feed(const std::string& url, const EngineOptions& options);

// Downloads, verifies and installs `release` in place of the bundle at
// `bundle` (an existing folder whose path is canonical).
Status install_release(const Release& release, const std::filesystem::path& bundle, const EngineOptions& options);

// ".<bundle name>.<kind>-<pid>-<n>" in `dir`, a name no other call of this
// process gives; with `kind` "download" or "update" beside the bundle,
// `clean_leftovers` removes it once this process is gone.
std::filesystem::path temp_name(const std::filesystem::path& dir, const std::filesystem::path& bundle,
                                const char* kind);

// Removes the temporary files and folders that installs of processes no
// longer running left beside `bundle`.
void clean_leftovers(const std::filesystem::path& bundle);

}  // namespace quarn::updater
