#include "windows/registry.hpp"

#include <memory>

#include "daemon/rpc.hpp"
#include "windows/address.hpp"
#include "windows/fullscreen.hpp"
#include "windows/policy.hpp"

namespace quarn::windows {

std::optional<std::string> Places::get(const std::string& label) const {
  return paths_.with_lock([&](const std::map<std::string, std::string>& m) -> std::optional<std::string> {
    auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void Places::set(const std::string& label, std::string path) {
  paths_.with_lock([&](std::map<std::string, std::string>& m) { m[label] = std::move(path); });
}

bool FirstWindow::defer(std::optional<std::string> target) {
  return path_.with_lock([&](std::optional<std::string>& held) {
    if (!held) return false;
    if (target) held = std::move(*target);
    return true;
  });
}

std::optional<std::string> FirstWindow::take() {
  return path_.with_lock([](std::optional<std::string>& held) { return std::exchange(held, std::nullopt); });
}

void manage_states(shell::Builder& builder) {
  builder.manage(Granted{}).manage(Live{}).manage(Places{}).manage(LastFocused{}).manage(FirstWindow{});
}

std::string title_bar_script() {
  return std::string("window.__QUARN_TITLEBAR__ = '") + (kOverlayTitleBar ? "overlay" : "native") + "';";
}

std::string next_label() { return "main-" + std::to_string(++WINDOW_SEQ); }

shell::WindowSettings window_settings(const shell::App& app, const std::string& label,
                                      const std::string& address) {
  shell::WindowSettings s;
  s.label = label;
  s.url = address;
  s.title = "Quarn";
  s.inner_size = {1280, 820};
  s.min_inner_size = shell::Size{640, 400};
  s.title_bar_overlay = kOverlayTitleBar;
  s.hidden_title = true;
  s.traffic_light_position = shell::Position{14, 22};
  s.init_script = title_bar_script();
  // WebKitGTK has neither inline predictions nor writing tools: the settings
  // say "off" and the GTK backend has nothing to apply.
  s.inline_predictions = false;
  s.writing_tools = false;

  // The window's own hooks live in the application's window table: holding
  // the application strongly there would keep it alive forever.
  std::weak_ptr<shell::AppCore> weak = app.core_ptr();
  s.on_page_load = [](const shell::Window& w, const std::string&) { tell_fullscreen(w); };
  s.on_navigation = [weak](const std::string& url) {
    auto core = weak.lock();
    if (!core) return shell::NavDecision::Block;
    switch (nav_decision(url, live_ports(shell::App(core)))) {
      case Decision::Stay:
        return shell::NavDecision::Stay;
      case Decision::Browser:
        // Opened here rather than by the shell, so that every browser
        // hand-off goes through `open_in_browser`.
        open_in_browser(url);
        return shell::NavDecision::Block;
      case Decision::Block:
        break;
    }
    return shell::NavDecision::Block;
  };
  s.on_new_window = [](const std::string& url) {
    auto a = parse_address(url);
    if (a && (a->scheme == "http" || a->scheme == "https")) open_in_browser(url);
  };
  return s;
}

Result<shell::Window> open_window(const shell::App& app, const std::string& label,
                                  const std::string& address) {
  return app.build_window(window_settings(app, label, address));
}

void open_main(const shell::App& app, std::string path, Opened done) {
  std::string label = next_label();
  app.state<Places>().set(label, path);
  app.spawn([app, label, path = std::move(path), done = std::move(done)] {
    auto finish = [&](Result<std::string> address) {
      (void)app.post_main([app, label, address = std::move(address), done] {
        Result<shell::Window> w =
            address ? open_window(app, label, *address) : Result<shell::Window>(fail(address.error()));
        if (done) done(std::move(w));
      });
    };
    auto port = ping();
    if (!port) return finish(offline_url());
    if (auto st = grant_origin(app, *port); !st) return finish(fail(st.error()));
    finish(daemon_url(*port, path));
  });
}

void open_first(const shell::App& app, std::function<void(const std::string& error)> report) {
  std::string initial = app.state<FirstWindow>().peek().value_or("/");
  auto existing = pick_window(app);
  if (existing) {
    bring_forward(*existing);
    std::string deferred = app.state<FirstWindow>().take().value_or(initial);
    if (auto sid = session_of(deferred)) (void)existing->eval(select_script(*sid));
    return;
  }
  open_main(app, initial, [app, initial, report](Result<shell::Window> w) {
    std::string deferred = app.state<FirstWindow>().take().value_or(initial);
    if (!w) {
      if (report) report(w.error());
      return;
    }
    if (deferred == initial) return;
    // A session was asked for while the window was being made: send the new
    // window there once the daemon's port is granted.
    app.state<Places>().set(w->label(), deferred);
    app.spawn([app, window = *w, deferred] {
      auto port = ping();
      if (!port || !grant_origin(app, *port)) return;
      (void)window.navigate(daemon_url(*port, return_path(deferred)));
    });
  });
}

void focus_or_open(const shell::App& app) {
  if (auto w = pick_window(app)) {
    bring_forward(*w);
    return;
  }
  if (app.state<FirstWindow>().defer(std::nullopt)) return;  // it opens shortly
  open_main(app, "/");
}

void focus_session(const shell::App& app, const std::string& sid) {
  if (!is_session_id(sid)) return;
  (void)app.post_main([app, sid] {
    if (auto w = pick_window(app)) {
      bring_forward(*w);
      (void)w->eval(select_script(sid));
      return;
    }
    if (app.state<FirstWindow>().defer(session_page(sid))) return;
    open_main(app, session_page(sid));
  });
}

std::optional<shell::Window> pick_window(const shell::App& app) {
  if (auto label = app.state<LastFocused>().get())
    if (auto w = app.window(*label)) return w;
  auto all = app.windows();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void bring_forward(const shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void note_focus(const shell::App& app, const std::string& label) { app.state<LastFocused>().set(label); }

std::optional<std::string> page_url(const shell::Window& window) {
  auto url = window.url();
  if (!url || url->empty()) return std::nullopt;
  return *url;
}

}  // namespace quarn::windows
