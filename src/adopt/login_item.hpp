#pragma once
// The login item: carrying the earlier product's over, keeping ours pointed
// at the bundle that runs now, and the page commands that read and switch it.
//
// On Linux the earlier product's login item is its XDG autostart entry
// "Corvel.desktop" (in "$XDG_CONFIG_HOME/autostart", default
// "~/.config/autostart"), recognised by "/Contents/MacOS/corvel-desktop" in its
// text; ours is the entry the shell's autostart plug-in writes. There is no
// "/bin/launchctl": its runs fail to start, which the rules below treat like
// any failed run.
//
// Everything here blocks on small file operations and short external
// commands; `refresh_login_item` is the body of a thread of its own. The
// plug-in may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::adopt {

// Retires the earlier product's login job.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual void bootout() = 0;
};

// "/bin/launchctl bootout gui/<uid>/Corvel" through `run`; result ignored.
class Launchctl : public LoginItem {
 public:
  explicit Launchctl(CommandRunner run) : run_(std::move(run)) {}
  void bootout() override;

 private:
  CommandRunner run_;
};

// The earlier product's autostart entry; nothing without HOME.
std::optional<std::filesystem::path> corvel_login_file();

// Whether "launchctl print" output shows a loaded job that does not run: no
// line begins with a tab and "pid = ", and none is exactly a tab and
// "state = running" (a carriage return before a line feed ignored). Pure.
bool loaded_and_idle(std::string_view print_output);

// Carries the earlier product's login item over: turns ours on (only when
// the earlier item was on: one the user turned off, "Hidden" or
// "X-GNOME-Autostart-enabled=false", leaves ours as it is), removes the old
// entry and, when its job is loaded and idle, boots it out. True when it
// did. `product_name` is this application's own ("Quarn"). Blocks for the
// launchctl run (10 s at most).
bool login_item_at_launch(shell::Autostart& plugin, LoginItem& item, const CommandRunner& run,
                          std::string_view product_name);

// `enabled`, the executable lies in an application bundle, its path does not
// contain "/AppTranslocation/", and the bundle is not otherwise translocated
// (`is_translocated`: on a read-only volume). Asks the file system once.
bool should_refresh_login_item(const std::filesystem::path& exe, bool enabled);

// The login-item thread's body: the carrying-over when this copy migrates,
// otherwise a refresh of our item when it is on.
void refresh_login_item(shell::Autostart& plugin, LoginItem& item, const CommandRunner& run,
                        std::string_view product_name, const std::filesystem::path& exe);
void refresh_login_item(const shell::App& app, const std::filesystem::path& exe);

// Page commands: whether the login item is on, and switching it. The
// plug-in's error texts are returned unchanged.
Result<bool> login_item_enabled(const shell::App& app);
Status set_login_item(const shell::App& app, bool on);

}  // namespace quarn::adopt
