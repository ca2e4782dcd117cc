#include "desktop/desktop_entry.hpp"

#include <system_error>

#include "runtime.hpp"
#include "sys/files.hpp"
#include "sys/system.hpp"
#include "updater/updates.hpp"

namespace quarn::desktop_entry {

namespace fs = std::filesystem;

namespace {

// Replaces dir/name with `bytes` (mode 0644) in one rename, from a fresh
// temporary file beside it.
Status write_whole(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  if (auto st = sys::write_file_atomic(dir, name, bytes, 0644); !st) return fail((dir / name).string() + ": " + st.error());
  return {};
}

}  // namespace

std::optional<std::string> exec_argument(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      // Inside double quotes these four take a backslash; the backslash
      // itself is then doubled again by the file's string escapes.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += static_cast<char>(c);
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':  // a field code otherwise
        out += "%%";
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

std::optional<std::string> entry_text(const std::string& name, const std::string& identifier, const fs::path& exe) {
  auto exec = exec_argument(exe.string());
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + *exec + "\n"
         "Icon=" + identifier + "\n"
         "Terminal=false\n"
         "Categories=Development;\n"
         "StartupWMClass=" + identifier + "\n";
}

Status write(const fs::path& data_home, const std::string& name, const std::string& identifier, const fs::path& exe,
             const std::map<int, std::string>& icons) {
  auto text = entry_text(name, identifier, exe);
  if (!text) return fail(exe.string() + ": cannot be named in a desktop entry");
  // Icons first: the entry names them.
  for (const auto& [size, png] : icons) {
    std::string dim = std::to_string(size) + "x" + std::to_string(size);
    if (auto st = write_whole(data_home / "icons" / "hicolor" / dim / "apps", identifier + ".png", png); !st)
      return st;
  }
  return write_whole(data_home / "applications", identifier + ".desktop", *text);
}

void refresh(const shell::App& app) {
  auto exe = sys::exe_path();
  if (!exe || !in_app_bundle(*exe)) return;
  if (is_translocated(exe->parent_path().parent_path().parent_path())) return;
  // The package that installed this copy brings the system's entry and icons;
  // one of the user's own would outlive the package.
  if (updater::package_managed(exe->parent_path().parent_path().parent_path())) return;
  auto data = app.app_data_dir();  // "<data home>/<identifier>"
  if (!data) return;
  std::map<int, std::string> icons;
  for (const auto& [size, name] : ICONS)
    if (const std::string* png = app.resource(name)) icons[size] = *png;
  const auto& config = app.config();
  (void)write(data->parent_path(), config.product_name, config.identifier, *exe, icons);
}

}  // namespace quarn::desktop_entry
