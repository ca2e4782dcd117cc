#include "windows/registry.hpp"

#include <memory>
#include <utility>

#include "daemon/rpc.hpp"
#include "windows/address.hpp"
#include "windows/fullscreen.hpp"
#include "windows/offline.hpp"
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
  s.on_load_failed = [weak](const shell::Window& w, const std::string& url) {
    if (auto core = weak.lock()) load_failed(shell::App(core), w, url);
  };
  s.on_navigation = [weak](const shell::Navigation& nav) {
    auto core = weak.lock();
    if (!core) return shell::NavDecision::Block;
    switch (nav_decision(nav.url, live_ports(shell::App(core)))) {
      case Decision::Stay:
        return shell::NavDecision::Stay;
      case Decision::Browser:
        // A page, or a frame in it, never sends the user's browser anywhere
        // by itself: only a load the application asked for or one the user
        // started does (the engine does not say which frame navigates).
        // Opened here rather than by the shell, so that every browser
        // hand-off goes through `open_in_browser`.
        if (nav.by_app || nav.user_action) open_in_browser(nav.url);
        return shell::NavDecision::Block;
      case Decision::Block:
        break;
    }
    return shell::NavDecision::Block;
  };
  s.on_new_window = [](const shell::Navigation& nav) {
    if (!nav.user_action) return;  // a window the user did not ask for: refused, nothing opens
    auto a = parse_address(nav.url);
    if (a && (a->scheme == "http" || a->scheme == "https")) open_in_browser(nav.url);
  };
  return s;
}

Result<shell::Window> open_window(const shell::App& app, const std::string& label,
                                  const std::string& address) {
  return app.build_window(window_settings(app, label, address));
}

namespace {

// The first window signed in as it opens: it loads the daemon's login
// address with a code minted for it, so that its first page is the
// signed-in one rather than the sign-in page asking for `sign_in` and being
// loaded again. Main thread only, once the window is built.
struct SignInFirst {
  bool used = false;          // the window opened on a login address
  std::uint16_t port = 0;     // of that address
  bool loaded = false;        // its first page has finished loading
  // What the first page's end starts instead of the check below (a page
  // deferred while the window was being made).
  std::function<void(const shell::Window&)> then;
};

// Where a new window goes, found on a worker: a daemon page (its port
// granted), the offline page, or the error of a grant.
Result<std::string> find_address(const shell::App& app, const std::string& path,
                                 const std::shared_ptr<SignInFirst>& sign_in) {
  auto port = ping();
  if (!port) return offline_url();
  if (auto st = grant_origin(app, *port); !st) return fail(st.error());
  if (sign_in && path == "/") {
    // The code goes into the window's address and nowhere else: not logged,
    // not stored, not kept as the window's page. Its origin is granted
    // before the window is pointed at it. Without a code the window opens
    // unsigned and the page asks for `sign_in` itself.
    if (auto link = mint_login(); link && grant_origin(app, link->port)) {
      sign_in->used = true;
      sign_in->port = link->port;
      return daemon_url(link->port, "/login?code=" + link->code);
    }
  }
  return daemon_url(*port, path);
}

void open_main_with(const shell::App& app, std::string path, Opened done,
                    std::shared_ptr<SignInFirst> sign_in) {
  std::string label = next_label();
  app.state<Places>().set(label, path);
  app.spawn([app, label, path = std::move(path), done = std::move(done), sign_in = std::move(sign_in)] {
    Result<std::string> address = find_address(app, path, sign_in);
    (void)app.post_main([app, label, address = std::move(address), done, sign_in] {
      auto build = [&]() -> Result<shell::Window> {
        if (!address) return fail(address.error());
        auto s = window_settings(app, label, *address);
        if (sign_in && sign_in->used) {
          // A login address that did not lead on (a used or expired code)
          // leaves the window on the login page: it goes to the start page,
          // which signs in through `sign_in` as every other page does.
          s.on_page_load = [base = s.on_page_load, sign_in](const shell::Window& win, const std::string& url) {
            if (base) base(win, url);
            if (std::exchange(sign_in->loaded, true)) return;
            if (auto then = std::move(sign_in->then)) return then(win);
            if (auto a = parse_address(url); a && a->path.starts_with("/login"))
              (void)win.navigate(daemon_url(sign_in->port, "/"));
          };
        }
        return app.build_window(std::move(s));
      };
      Result<shell::Window> w = build();
      if (done) done(std::move(w));
    });
  });
}

}  // namespace

void open_main(const shell::App& app, std::string path, Opened done) {
  open_main_with(app, std::move(path), std::move(done), nullptr);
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
  auto sign_in = std::make_shared<SignInFirst>();
  open_main_with(app, initial, [app, initial, report, sign_in](Result<shell::Window> w) {
    std::string deferred = app.state<FirstWindow>().take().value_or(initial);
    if (!w) {
      if (report) report(w.error());
      return;
    }
    if (deferred == initial) return;
    // A session was asked for while the window was being made: send the new
    // window there once the daemon's port is granted (after its sign-in,
    // when it opened on the login address: going there earlier would cut
    // the sign-in short).
    app.state<Places>().set(w->label(), deferred);
    std::weak_ptr<shell::AppCore> weak = app.core_ptr();
    auto go = [weak, deferred](const shell::Window& window) {
      auto core = weak.lock();
      if (!core) return;
      shell::App a(core);
      a.spawn([a, window, deferred] {
        auto port = ping();
        if (!port || !grant_origin(a, *port)) return;
        (void)window.navigate(daemon_url(*port, return_path(deferred)));
      });
    };
    if (sign_in->used && !sign_in->loaded) {
      sign_in->then = go;
    } else {
      go(*w);
    }
  }, sign_in);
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
  for (auto& w : app.windows())
    if (daemon_window(w.label())) return w;
  return std::nullopt;
}

void bring_forward(const shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void note_focus(const shell::App& app, const std::string& label) {
  if (daemon_window(label)) app.state<LastFocused>().set(label);
}

bool daemon_window(std::string_view label) { return label.starts_with("main-"); }

std::optional<std::string> page_url(const shell::Window& window) {
  auto url = window.url();
  if (!url || url->empty()) return std::nullopt;
  return *url;
}

std::optional<std::string> window_address(const shell::Window& window) {
  if (auto url = page_url(window)) return url;
  auto loading = window.loading_url();
  if (!loading || loading->empty()) return std::nullopt;
  return *loading;
}

}  // namespace quarn::windows
