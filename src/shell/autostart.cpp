/*
 * Keeps a per-user XDG autostart entry for the running program. `entry_path` finds the file from
 * XDG_CONFIG_HOME or HOME, and `entry_text` writes an Exec line whose words are escaped by
 * `desktop_exec_arg`. `enable` writes the file atomically, `disable` deletes it, and `is_enabled`
 * reads it back through `autostart_entry_enabled`. Each call finds the path again, so a change to
 * the environment shows on the next call.
 */
#include "shell/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sys/files.hpp"
#include "sys/system.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(std::string name, std::string display_name, std::vector<std::string> args)
    : name_(std::move(name)), display_name_(std::move(display_name)), args_(std::move(args)) {}

// A relative XDG_CONFIG_HOME is skipped. With HOME=/home/u and name "quarn-desktop":
// /home/u/.config/autostart/quarn-desktop.desktop.
Result<fs::path> XdgAutostart::entry_path() const {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    return fail("can't find the autostart folder: HOME is not set");
  }
  return base / "autostart" / (name_ + ".desktop");
}

std::string desktop_exec_arg(const std::string& arg) {
  // Exec quoting: reserved characters need double quotes, and inside them
  // '"', '`', '$' and '\' take a backslash. The key's value is a string, so
  // every backslash is then written twice. '%' is doubled for field codes.
  bool plain = !arg.empty();
  for (char c : arg)
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`%=", c)) plain = false;
  // First pass: `a$b` becomes "a\$b". Second pass: the backslash is doubled, giving "a\\$b". `50%`
  // becomes "50%" and then "50%%"; a raw newline inside the quotes is written as the two
  // characters \n.
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The executable comes first and each argument follows after one space. Name= is written as given,
// without escaping.
std::string XdgAutostart::entry_text(const fs::path& exe) const {
  std::string exec = desktop_exec_arg(exe.string());
  for (const auto& a : args_) exec += " " + desktop_exec_arg(a);
  std::ostringstream o;
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=" << display_name_ << "\n"
    << "Exec=" << exec << "\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return o.str();
}

bool autostart_entry_enabled(std::string_view text) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  // Keys before any group count with the entry's own group; other groups
  // (actions) do not.
  bool in_entry = true;
  // Reads line by line; the first matching key that turns the entry off ends the scan, so a later
  // key cannot turn it back on.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline is still read, and then the text is emptied.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Hidden" && (value == "true" || value == "1")) return false;
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return false;
  }
  return true;
}

// An entry that is missing or can't be opened counts as not enabled, not as an error; only a
// failure to find the path is an error.
Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return autostart_entry_enabled(text.str());
}

// The autostart folder may not exist yet, so it is created first. The entry is written with mode
// 0644 by `write_file_atomic`, which is given the folder and the file name.
Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto exe = sys::exe_path();
  if (!exe) return fail("can't find the running program: " + exe.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("can't create " + path->parent_path().string() + ": " + ec.message());
  if (auto st = sys::write_file_atomic(path->parent_path(), path->filename().string(), entry_text(*exe), 0644); !st)
    return fail("can't write " + path->string() + ": " + st.error());
  return {};
}

// `fs::remove` sets no error when the file is absent, so disabling an entry that is not there
// succeeds.
Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail("can't remove " + path->string() + ": " + ec.message());
  return {};
}

}  // namespace quarn::shell
