#pragma once
// Unpacking a release archive (gzip + tar, libarchive) that must hold exactly
// one application bundle "Quarn.app" of this product, and nothing else.
//
// Every entry is checked before it is written: no absolute name, no "..", no
// hard link, no device, FIFO or socket, no set-user-id, set-group-id or
// sticky bit, no symbolic link whose target leaves the bundle, and every name
// inside "Quarn.app/". libarchive's secure-extraction flags stand behind
// these checks (no writing through links, no "..", no absolute names). After
// the last entry every link is resolved as the system would, through the
// other links, and must stay beneath "Quarn.app". Files and folders are
// written without group and other write bits. The total size and the entry
// count are capped. Blocks for the whole extraction; any thread except the
// main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarn::updater {

inline constexpr const char* kBundleName = "Quarn.app";
inline constexpr const char* kBundleIdentifier = "dev.quarn.desktop";

struct ExtractLimits {
  std::uint64_t max_bytes;
  std::uint64_t max_entries;
};

// Unpacks the archive open at `fd` (read from its start) into the empty
// folder `into`, so that the bundle lands at `into`/Quarn.app. On failure
// `into` may hold a partial tree; the caller removes it. `on_entry` is
// called after each entry written (for the fault tests; may be empty).
// A relative `into` is taken from the working directory.
Status extract_bundle(int fd, const std::filesystem::path& into, const ExtractLimits& limits,
                      const std::function<void()>& on_entry = {});

// Whether `bundle` is a complete bundle of this product: its Info.plist names
// "dev.quarn.desktop" and an executable present in "Contents/MacOS", and its
// runtime ("Contents/Resources/runtime" with "node" and "quarn/cli.mjs") is
// there. Fails with a text saying what is wrong.
Status check_bundle(const std::filesystem::path& bundle);

// The value of `key` when it is a <string> in the top-level dictionary of the
// XML property list `text`.
std::optional<std::string> plist_string(std::string_view text, std::string_view key);

}  // namespace quarn::updater
