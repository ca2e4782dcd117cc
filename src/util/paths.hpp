#pragma once
// Comparing paths as written, without touching the file system. Pure: any
// thread.

#include <filesystem>

namespace quarn {

// Whether two paths name the same place component by component: repeated
// separators, "." parts (after the first) and a trailing separator do not
// matter; links and ".." are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quarn
