#pragma once
// The user's desktop entry for Quarn: how docks, launchers and notification
// services on Linux find the application (its name, icon and executable).
//
// A copy that runs from its bundle writes "dev.quarn.desktop.desktop" into
// the user's "applications" folder and its icons into the user's hicolor
// icon theme, pointing at the running bundle's executable, and refreshes
// them on every launch, so they follow the copy that started last. A
// translocated copy, one outside a bundle, or one the package manager
// installed (its package brings the system's entry) writes nothing. Every file is
// written whole: under a temporary name in the same folder, then renamed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::desktop_entry {

// The icon sizes written, each from an embedded application icon.
inline const std::map<int, std::string> ICONS = {
    {32, "icons/32x32.png"}, {128, "icons/128x128.png"}, {256, "icons/128x128@2x.png"}, {512, "icons/icon.png"}};

// `path` as one argument of an Exec line, quoted and escaped (also for the
// desktop file's own string escapes); none when the path holds a control
// character and cannot be written there. Pure.
std::optional<std::string> exec_argument(const std::string& path);

// The entry's text for the application `name` (e.g. "Quarn") known as
// `identifier`, started by `exe`. None when `exe` cannot be written in an
// Exec line. Pure.
std::optional<std::string> entry_text(const std::string& name, const std::string& identifier,
                                      const std::filesystem::path& exe);

// Writes the entry and the icons under `data_home` (the user's
// XDG_DATA_HOME): "applications/<identifier>.desktop" and
// "icons/hicolor/<n>x<n>/apps/<identifier>.png" for each of `icons` (size to
// PNG bytes). Blocks on file operations. Returns the first error.
Status write(const std::filesystem::path& data_home, const std::string& name, const std::string& identifier,
             const std::filesystem::path& exe, const std::map<int, std::string>& icons);

// The launch-time refresh: when the running executable lies in a bundle
// that is not translocated, `write` for it under the user's data folder,
// with the embedded icons. Errors are dropped. Blocks on file operations:
// runs on a thread of its own.
void refresh(const shell::App& app);

}  // namespace quarn::desktop_entry
