#pragma once
// The `quarn` command scripts in the home: small scripts that always run the
// runtime of the application copy that started last.
//
// Every function here blocks on file operations (short); none takes a lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarn {

// Single quotes around the text; each "'" inside becomes "'\''".
std::string sh_quote(std::string_view text);

// The three-line script that runs the runtime's daemon with QUARN_STABLE_BIN
// naming `stable`. Its second line marks a script as one written by us.
std::string bin_script(const std::filesystem::path& stable, const std::filesystem::path& runtime_dir);

// Replaces dir/name with `contents`, mode 0755, in one rename: the text goes
// to a fresh temporary file beside it first (`sys::write_file_atomic`), so a
// concurrent writer in another process never leaves a half-written script. Returns the first
// I/O error.
Status write_script(const std::filesystem::path& dir, std::string_view name,
                    std::string_view contents);

// Writes the home's "bin/quarn" and "bin/corvel" (same text, both naming
// "bin/quarn" as the stable path) for this runtime, creating "bin" when
// missing. Returns the home's "bin/quarn" or the first I/O error.
Result<std::filesystem::path> write_bin(const std::filesystem::path& home,
                                        const std::filesystem::path& runtime_dir);

// Keeps the earlier product's "bin/corvel" in `old_home` running the current
// runtime after that home was adopted. Leaves alone a file whose second line
// is not our marker (or the earlier product's), and does nothing when the two
// homes are the same directory. True when it rewrote the script.
Result<bool> repoint_legacy_bin(const std::filesystem::path& old_home,
                                const std::filesystem::path& home,
                                const std::filesystem::path& runtime_dir);

}  // namespace quarn
