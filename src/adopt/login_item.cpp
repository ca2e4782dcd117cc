#include "adopt/login_item.hpp"

#include <cstdlib>

#include "adopt/home.hpp"
#include "daemon/home.hpp"
#include "shell/autostart.hpp"
#include "sys/adopt_fs.hpp"

namespace quarn::adopt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CORVEL_EXECUTABLE = "/Contents/MacOS/corvel-desktop";
constexpr const char* LAUNCHCTL = "/bin/launchctl";

std::string job_target() { return "gui/" + std::to_string(sys::real_uid()) + "/Corvel"; }

}  // namespace

void Launchctl::bootout() { (void)run_({LAUNCHCTL, "bootout", job_target()}); }

std::optional<fs::path> corvel_login_file() {
  auto home = user_home();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : *home / ".config";
  return config / "autostart" / "Corvel.desktop";
}

bool loaded_and_idle(std::string_view out) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("\tpid = ") || line == "\tstate = running") return false;
  }
  return true;
}

namespace {

// The carrying-over: nothing when there was nothing to carry (or it failed),
// otherwise whether the earlier item was on.
std::optional<bool> carry_over(shell::Autostart& plugin, LoginItem& item, const CommandRunner& run,
                               std::string_view product_name) {
  if (!user_home()) return std::nullopt;
  if (product_name == "Corvel") return std::nullopt;
  auto file = corvel_login_file();
  if (!file) return std::nullopt;
  auto text = sys::read_whole(*file);
  if (!text) return std::nullopt;
  if (text->find(CORVEL_EXECUTABLE) == std::string::npos) return std::nullopt;
  // The user's choice comes over with the item: one they turned off does
  // not start Quarn at login either.
  const bool on = shell::autostart_entry_enabled(*text);
  if (on && !plugin.enable()) return std::nullopt;
  if (!sys::remove_file(*file)) return std::nullopt;
  // A loaded job that does not run is retired now; a running one keeps
  // running and is gone at the next login, its entry being gone.
  auto printed = run({LAUNCHCTL, "print", job_target()});
  if (printed && printed->status == 0 && loaded_and_idle(lossy_utf8(printed->out))) item.bootout();
  return on;
}

}  // namespace

bool login_item_at_launch(shell::Autostart& plugin, LoginItem& item, const CommandRunner& run,
                          std::string_view product_name) {
  return carry_over(plugin, item, run, product_name).has_value();
}

bool should_refresh_login_item(const fs::path& exe, bool enabled) {
  // A copy that cannot act from where it is (translocated, or on a read-only
  // volume such as a mounted image) must not become what starts at login.
  return enabled && in_app_bundle(exe) && exe.string().find("/AppTranslocation/") == std::string::npos &&
         !is_translocated(exe.parent_path().parent_path().parent_path());
}

void refresh_login_item(shell::Autostart& plugin, LoginItem& item, const CommandRunner& run,
                        std::string_view product_name, const fs::path& exe) {
  // An item carried over on is ours now, written for this copy; one carried
  // over off leaves ours as the user has it, refreshed below when on.
  if (should_refresh_login_item(exe, true) && migrates() && carry_over(plugin, item, run, product_name) == true) {
    return;
  }
  auto enabled = plugin.is_enabled();
  if (should_refresh_login_item(exe, enabled && *enabled)) (void)plugin.enable();
}

void refresh_login_item(const shell::App& app, const fs::path& exe) {
  Launchctl item(run_captured);
  refresh_login_item(app.autostart(), item, run_captured, app.config().product_name, exe);
}

Result<bool> login_item_enabled(const shell::App& app) { return app.autostart().is_enabled(); }

Status set_login_item(const shell::App& app, bool on) {
  return on ? app.autostart().enable() : app.autostart().disable();
}

}  // namespace quarn::adopt
