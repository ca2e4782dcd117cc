#pragma once
// Reading the small files of a bundle that anyone who can write there may
// have planted: an Info.plist, a ".minisig".

#include <cstddef>
#include <optional>
#include <string>

namespace agent {

// The content of the regular file at `path`, read whole; nullopt when it
// cannot be opened, is not a regular file (a FIFO, a device, a folder), is a
// symbolic link, or holds more than `max` bytes. Never blocks on what it
// opens: the open is non-blocking, so a FIFO planted at the path is refused
// instead of waiting for a writer. Any thread.
std::optional<std::string> read_small_regular(const std::string& path, size_t max);

}  // namespace agent
