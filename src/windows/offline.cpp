/*
 * Moves windows between daemon pages and the offline page. Pure planners turn the window list, the
 * granted ports and the saved places into targets, and show_offline and retarget apply them in
 * tasks posted to the main thread. show_offline and load_failed save each daemon window's page in
 * Places so that retarget can use it.
 */
#include "windows/offline.hpp"

#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn::windows {

std::vector<ToOffline> windows_to_offline(const std::vector<Listed>& windows, const Ports& granted) {
  std::vector<ToOffline> out;
  for (const auto& w : windows) {
    if (!w.address) {
      // A window with no address gets no page to save, so any place stored for it earlier is kept.
      out.push_back({w.label, std::nullopt});
      continue;
    }
    if (!is_daemon_url(*w.address, granted)) continue;
    auto a = parse_address(*w.address);
    if (!a) continue;
    out.push_back({w.label, a->page()});
  }
  return out;
}

std::vector<ToRetarget> windows_to_retarget(const std::vector<Listed>& windows, std::uint16_t port,
                                            const Ports& granted,
                                            const std::map<std::string, std::string>& places) {
  std::vector<ToRetarget> out;
  for (const auto& w : windows) {
    if (!w.address) {
      auto it = places.find(w.label);
      // A window without an address goes to its saved place, or to "/" when none is saved or
      // return_path rejects it.
      out.push_back({w.label, daemon_url(port, return_path(it == places.end() ? "" : it->second))});
      continue;
    }
    if (!is_daemon_url(*w.address, granted)) continue;
    auto a = parse_address(*w.address);
    // Windows already on the new port are left alone.
    if (!a || a->effective_port() == port) continue;
    // The same page on the new port. A daemon page's path is empty or begins
    // with "/"; the empty one is the start page.
    std::string page = a->page();
    if (!page.starts_with('/')) page = "/" + page;
    out.push_back({w.label, daemon_url(port, page)});
  }
  return out;
}

std::vector<Listed> window_list(const shell::App& app) {
  std::vector<Listed> out;
  for (const auto& w : app.windows()) out.push_back({w.label(), window_address(w)});
  return out;
}

void load_failed(const shell::App& app, const shell::Window& window, const std::string& url) {
  if (!is_daemon_url(url, daemon_ports(app))) return;
  auto a = parse_address(url);
  if (!a) return;
  // The page is saved before the window leaves it, so that a later retarget can use it.
  app.state<Places>().set(window.label(), a->page());
  (void)window.navigate(offline_url());
}

void show_offline(const shell::App& app) {
  // Live is cleared on the calling thread; the windows are moved later, in the posted task.
  app.state<Live>().set(std::nullopt);
  (void)app.post_main([app] {
    auto list = window_list(app);
    auto granted = daemon_ports(app);
    auto& places = app.state<Places>();
    for (const auto& t : windows_to_offline(list, granted)) {
      if (t.path) places.set(t.label, *t.path);
      if (auto w = app.window(t.label)) (void)w->navigate(offline_url());
    }
  });
}

void retarget(const shell::App& app, std::uint16_t port) {
  (void)app.post_main([app, port] {
    auto list = window_list(app);
    auto granted = daemon_ports(app);
    // The task works on a copy of the saved places.
    auto places = app.state<Places>().copy();
    for (const auto& t : windows_to_retarget(list, port, granted, places))
      if (auto w = app.window(t.label)) (void)w->navigate(t.address);
  });
}

void tell_update(const shell::App& app) {
  for (const auto& w : app.windows()) (void)w.eval(UPDATE_SCRIPT);
}

}  // namespace quarn::windows
