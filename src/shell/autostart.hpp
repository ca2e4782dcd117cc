#pragma once
// The XDG autostart entry that serves as the login item on Linux:
// "$XDG_CONFIG_HOME/autostart/<name>.desktop" (default "~/.config/autostart")
// whose command is the running executable followed by the login arguments.
//
// Thread: any. Each call reads or writes the entry file once; the entry is
// written under a temporary name and renamed into place.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace quarn::shell {

class XdgAutostart : public Autostart {
 public:
  // `name`: the entry's file stem and display name source ("quarn-desktop");
  // `display_name`: its Name= ("Quarn"); `args`: e.g. {"--autostart"}.
  XdgAutostart(std::string name, std::string display_name, std::vector<std::string> args);

  Result<bool> is_enabled() override;
  Status enable() override;  // for the running executable
  Status disable() override;

  Result<std::filesystem::path> entry_path() const;
  // The entry's text for an executable path.
  std::string entry_text(const std::filesystem::path& exe) const;

 private:
  std::string name_;
  std::string display_name_;
  std::vector<std::string> args_;
};

// Whether an autostart entry's text leaves it on: false when its desktop
// entry group says "Hidden" is true or "X-GNOME-Autostart-enabled" is false
// (spaces around "=" and a carriage return at the line's end ignored; "1"
// and "0" read as true and false). Pure.
bool autostart_entry_enabled(std::string_view text);

// One argument of a desktop entry's Exec key, quoted when needed and escaped
// for the key's string value.
std::string desktop_exec_arg(const std::string& arg);

}  // namespace quarn::shell
