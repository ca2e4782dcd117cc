/*
 * Reads the updater's size caps from macros set at build time, so only this file needs them.
 */
#include "updater/limits.hpp"

namespace quarn::updater {

std::uint64_t max_download_bytes() { return QUARN_UPDATE_MAX_DOWNLOAD; }
std::uint64_t max_extracted_bytes() { return QUARN_UPDATE_MAX_EXTRACTED; }
std::uint64_t max_archive_entries() { return QUARN_UPDATE_MAX_ENTRIES; }

}  // namespace quarn::updater
