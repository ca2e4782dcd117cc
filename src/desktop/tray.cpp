/*
 * Keeps the menu-bar item in step with the latest daemon summary and the ready update's version.
 * `update` and `set_update` store a new value, then `rebuild` turns the summary into texts and a
 * menu and sets them on the item that `build` created. Clicks come back through `on_event`, which
 * matches each item's identifier.
 */
#include "desktop/tray.hpp"

#include "desktop/menu.hpp"
#include "runtime.hpp"
#include "desktop/update_hooks.hpp"
#include "util/guarded.hpp"
#include "windows/registry.hpp"

namespace quarn::tray {

namespace {

// The latest summary; empty until the first one arrives.
Guarded<link::Summary> LAST;
// The version of an update ready to be installed. Set only by `set_update`.
Guarded<std::optional<std::string>> AVAILABLE;

// Session items carry their session identifier after this prefix, and `on_event` strips it off
// again.
constexpr std::string_view kSessionPrefix = "tray:session:";

// The update item needs a bundle to install over, so it is hidden when BUNDLE is unset or
// translocated.
bool bundle_usable() {
  const Bundle* b = BUNDLE.get();
  return b && !b->translocated;
}

}  // namespace

// With 2 working and 1 waiting, the title is the working glyph with 2, then a space, then the
// waiting glyph with 1. The tooltip is "Quarn: 2 working · 1 needs you". With both counts zero the
// title stays empty and the tooltip is just "Quarn".
Texts texts(const link::Summary& summary) {
  const auto w = summary.working;
  const auto n = summary.waiting.size();
  std::vector<std::string> title, tip;
  if (w > 0) {
    title.push_back("\u25b8" + std::to_string(w));
    tip.push_back(std::to_string(w) + " working");
  }
  if (n > 0) {
    title.push_back("\u25cf" + std::to_string(n));
    tip.push_back(std::to_string(n) + " needs you");
  }
  auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += sep;
      out += p;
    }
    return out;
  };
  Texts t;
  if (!title.empty()) t.title = join(title, " ");
  t.tooltip = tip.empty() ? "Quarn" : "Quarn: " + join(tip, " \u00b7 ");
  return t;
}

Result<std::vector<shell::MenuItem>> menu(const shell::App&, const link::Summary& summary) {
  using shell::MenuItem;
  std::vector<MenuItem> items;
  // The version is copied once, so the label shows the same version that passed the check.
  if (auto version = available(); version && bundle_usable()) {
    items.push_back(MenuItem::item("tray:update", "Restart to Update to " + *version));
    items.push_back(MenuItem::separator());
  }
  items.push_back(MenuItem::item("tray:open", "Open Quarn"));
  items.push_back(MenuItem::separator());
  for (const auto& w : summary.waiting)
    items.push_back(MenuItem::item(std::string(kSessionPrefix) + w.sid, "\u25cf " + w.label));
  // With no waiting session, a placeholder item keeps this section from being empty.
  if (summary.waiting.empty()) items.push_back(MenuItem::item("tray:none", "Nothing needs you", "", false));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::item("tray:quit", "Quit Quarn"));
  return items;
}

Status build(const shell::App& app) {
  shell::TraySettings t;
  t.id = ID;
  const std::string* icon = app.resource("icons/tray.png");
  if (!icon) return fail("the menu-bar icon is not embedded");
  t.icon_png = *icon;
  t.icon_template = true;
  t.tooltip = "Quarn";
  // The item starts from an empty summary; the first `update` fills in the counts and sessions.
  auto items = menu(app, link::Summary{});
  if (!items) return fail(items.error());
  t.menu = std::move(*items);
  t.menu_on_left_click = true;
  t.on_menu_event = [](const shell::App& a, const std::string& id) { on_event(a, id); };
  return app.build_tray(std::move(t));
}

Status rebuild(const shell::App& app, const link::Summary& summary) {
  auto item = app.tray(ID);
  // Before `build` has succeeded there is no item, and that counts as success.
  if (!item) return {};
  Texts t = texts(summary);
  // Each step returns at its first error, so the parts after it keep their previous values.
  if (auto st = item->set_title(t.title); !st) return st;
  if (auto st = item->set_tooltip(t.tooltip); !st) return st;
  auto items = menu(app, summary);
  if (!items) return fail(items.error());
  return item->set_menu(std::move(*items));
}

Status update(const shell::App& app, const link::Summary& summary) {
  LAST.replace(summary);
  return rebuild(app, summary);
}

void set_update(const shell::App& app, std::optional<std::string> version) {
  AVAILABLE.replace(std::move(version));
  // LAST is copied where `update` replaces it, on the main thread: a summary
  // applied meanwhile is never overwritten by an older copy.
  auto reapply = [app] { (void)rebuild(app, last()); };
  if (app.on_main_thread()) {
    reapply();
  } else {
    (void)app.post_main(reapply);
  }
  ::quarn::menu::refresh(app);
}

std::optional<std::string> available() { return AVAILABLE.copy(); }

link::Summary last() { return LAST.copy(); }

void on_event(const shell::App& app, const std::string& id) {
  if (id == "tray:open") {
    windows::focus_or_open(app);
  } else if (id == "tray:quit") {
    app.exit(0);
  } else if (id == "tray:update") {
    // Without an install hook the click does nothing; the install runs on a shell worker so the
    // menu event returns at once.
    if (auto install = update_hooks().install_in_background) app.spawn([app, install] { install(app); });
  } else if (id.size() > kSessionPrefix.size() && id.starts_with(kSessionPrefix)) {
    // At least one character must follow the prefix: "tray:session:" alone and "tray:none" fall
    // through without action.
    windows::focus_session(app, id.substr(kSessionPrefix.size()));
  }
}

void reset_for_tests() {
  LAST.replace({});
  AVAILABLE.replace(std::nullopt);
}

}  // namespace quarn::tray
