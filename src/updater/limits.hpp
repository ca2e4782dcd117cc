#pragma once
// Build settings of the updater (src/deps.cmake).

#include <cstdint>

namespace quarn::updater {

// The largest release archive downloaded.
std::uint64_t max_download_bytes();
// What one archive may unpack to: bytes and entries.
std::uint64_t max_extracted_bytes();
std::uint64_t max_archive_entries();

// The release document is small; anything larger is refused unread.
inline constexpr std::uint64_t max_feed_bytes = 1 << 20;

}  // namespace quarn::updater
