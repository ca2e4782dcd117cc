#pragma once
// Where this program's image lies, as the kernel reports it.

#include <optional>
#include <string>

namespace agent {

// The path of the running executable ("/proc/self/exe"), exactly as the
// kernel reports it. Once the file has been unlinked (an update renamed a new
// build over it) the kernel appends " (deleted)".
std::optional<std::string> self_exe();

// The path of the running image's file: `self_exe` without the " (deleted)"
// mark, so that it names the place where the image lay (and where an update
// puts its successor). This is the path the program was started from, as a
// loader reports it, unless the file or its folders were moved since.
std::optional<std::string> image_path();

// `path` without its last `count` components; nullopt when a removal would
// leave the root or nothing.
std::optional<std::string> strip_components(std::string path, int count);

}  // namespace agent
