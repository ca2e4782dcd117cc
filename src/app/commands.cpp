#include "app/commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "adopt/home.hpp"
#include "adopt/login_item.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "daemon/link.hpp"
#include "app/diagnostics_window.hpp"
#include "app/perf.hpp"
#include "runtime.hpp"
#include "updater/app_updates.hpp"
#include "updater/count.hpp"
#include "windows/address.hpp"
#include "windows/policy.hpp"
#include "windows/registry.hpp"

namespace quarn {

namespace fs = std::filesystem;
using shell::json;

namespace {

constexpr const char* SERVICE_NOT_FOR_BUNDLE =
    "Quarn.app starts Quarn for you: open the app, and turn on Open Quarn at login in Settings.";

// The runtime of the bundle, when the bundle carries one: (directory, build).
std::optional<std::pair<fs::path, std::string>> bundle_runtime(const shell::App& app) {
  auto resources = resource_dir([app] { return app.resource_dir(); });
  if (!resources) return std::nullopt;
  return bundled(*resources);
}

bool is_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A command whose work blocks: on a worker of the shell, its result (or
// error text) answering the page.
template <class Work>
void on_worker(const shell::App& app, const shell::Invocation& call, Work work) {
  app.spawn([respond = call.respond, work = std::move(work)] { respond.answer(work()); });
}

void connect(const shell::App& app, const shell::Invocation& call) {
  on_worker(app, call, [app, window = call.window]() -> Result<json> {
    auto port = ping();
    if (!port) return fail("Quarn isn't running");
    if (auto st = windows::grant_origin(app, *port); !st) return fail(st.error());
    auto stored = app.state<windows::Places>().get(window.label());
    std::string path = windows::return_path(stored.value_or(""));
    if (auto st = window.navigate(windows::daemon_url(*port, path)); !st) return fail(st.error());
    return json(nullptr);
  });
}

void sign_in(const shell::App& app, const shell::Invocation& call) {
  if (!app.state<SignIns>().begin(call.window.label(), SignIns::Clock::now())) {
    call.respond.reject("already signing in");
    return;
  }
  on_worker(app, call, [app, window = call.window]() -> Result<json> {
    auto link = mint_login();
    if (!link) return fail(link.error());
    if (auto st = windows::grant_origin(app, link->port); !st) return fail(st.error());
    // The code is single use and never leaves this exchange: not logged,
    // not stored, not remembered as the window's page.
    if (auto st = window.navigate(windows::daemon_url(link->port, "/login?code=" + link->code)); !st)
      return fail(st.error());
    return json(nullptr);
  });
}

void pick_folder(const shell::App& app, const shell::Invocation& call) {
  std::optional<std::string> start;
  if (auto it = call.args.find("start"); it != call.args.end() && !it->is_null()) {
    if (!it->is_string()) {
      call.respond.reject("invalid arguments for command pick_folder: \"start\" must be a string");
      return;
    }
    start = it->get<std::string>();
  }
  std::optional<shell::Window> parent;
  if (app.window(call.window.label())) parent = call.window;
  app.pick_folder(parent, folder_dialog(start),
                  [respond = call.respond](std::optional<fs::path> chosen) {
                    if (!chosen) return respond.resolve(nullptr);
                    std::string text = chosen->string();
                    if (!link::valid_utf8(text))
                      return respond.reject("the chosen folder's name is not UTF-8 text");
                    respond.resolve(text);
                  });
}

// The bundle's part of `runtime_info`, looked up once per run: the bundle a
// running copy was started from keeps its runtime (an update replaces the
// bundle and starts the new copy), and the offline page asks at every load.
const json& bundle_info(const shell::App& app) {
  static std::once_flag once;
  static json info;
  std::call_once(once, [&] {
    info = {{"bundled", false}, {"build", nullptr}};
    if (auto rt = bundle_runtime(app)) {
      info["bundled"] = true;
      info["build"] = link::valid_utf8(rt->second) ? json(rt->second) : json(nullptr);
    }
  });
  return info;
}

json runtime_info(const shell::App& app) {
  json out = bundle_info(app);
  // The problem changes as the home adoption is retried: read each time.
  auto problem = adopt::problem();
  out["problem"] = problem ? json(*problem) : json(nullptr);
  return out;
}

// The boolean argument "on", or the page's error.
Result<bool> on_argument(const shell::Invocation& call) {
  auto it = call.args.find("on");
  if (it == call.args.end() || !it->is_boolean()) {
    return fail("invalid arguments for command " + call.command + ": \"on\" must be a boolean");
  }
  return it->get<bool>();
}

// The update record; registered by the set-up step before any window exists.
const updater::UpdatesRecord* updates_record(const shell::App& app) {
  return app.try_state<updater::UpdatesRecord>();
}

}  // namespace

bool SignIns::begin(const std::string& label, Clock::time_point now) {
  return last_.with_lock([&](std::map<std::string, Clock::time_point>& m) {
    auto it = m.find(label);
    if (it != m.end() && now >= it->second &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() <= 9)
      return false;
    m[label] = now;
    return true;
  });
}

Status from_local(const shell::Window& window) {
  auto url = windows::page_url(window);
  if (url && windows::caller_is_local(*url)) return {};
  return fail(NOT_ALLOWED);
}

Status from_daemon(const shell::App& app, const shell::Window& window) {
  auto url = windows::page_url(window);
  if (url && windows::is_daemon_url(*url, windows::live_ports(app))) return {};
  return fail(NOT_ALLOWED);
}

shell::FolderDialog folder_dialog(const std::optional<std::string>& start) {
  shell::FolderDialog d;
  d.title = "Choose a project folder";
  d.accept_label = "Add Project";
  d.create_folders = true;
  std::optional<std::string> from = start;
  if (!from)
    if (const char* home = std::getenv("HOME"); home && link::valid_utf8(home)) from = home;
  // Only an absolute path of an existing directory opens the chooser there: a
  // relative one would depend on this process's working directory, and a
  // path with a NUL byte would name a different (shorter) path.
  if (from && from->find('\0') == std::string::npos && fs::path(*from).is_absolute() &&
      is_directory(*from))
    d.start = fs::path(*from);
  return d;
}

std::vector<std::string> dropped_paths(const shell::App& app) {
  std::vector<std::string> out;
  for (auto& p : app.drag_paths()) {
    if (!link::valid_utf8(p)) continue;
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) return {};  // a stale drag gives nothing at all
    out.push_back(std::move(p));
  }
  return out;
}

bool handle_command(const shell::App& app, const shell::Invocation& call) {
  const std::string& c = call.command;
  // The diagnostics page's one command, with a guard of its own.
  if (c == "diagnostics") {
    diagnostics::command(app, call);
    return true;
  }
  bool local = c == "connect" || c == "daemon_status" || c == "start_daemon" ||
               c == "install_service" || c == "runtime_info";
  bool daemon = c == "sign_in" || c == "pick_folder" || c == "dropped_paths" || c == "perf_report" ||
                c == "update_status" || c == "install_update" || c == "install_count_get" ||
                c == "install_count_set" || c == "login_item_enabled" || c == "set_login_item";
  if (!local && !daemon) return false;

  if (auto st = local ? from_local(call.window) : from_daemon(app, call.window); !st) {
    call.respond.reject(st.error());
    return true;
  }

  if (c == "connect") {
    connect(app, call);
  } else if (c == "daemon_status") {
    on_worker(app, call, []() -> Result<json> { return json(ping().has_value()); });
  } else if (c == "start_daemon") {
    on_worker(app, call, []() -> Result<json> {
      if (auto st = start(); !st) return fail(st.error());
      return json(nullptr);
    });
  } else if (c == "install_service") {
    if (bundle_runtime(app) || BUNDLE.is_set() || INSTALLED.is_set()) {
      call.respond.reject(SERVICE_NOT_FOR_BUNDLE);
    } else {
      on_worker(app, call, []() -> Result<json> {
        auto out = install_service();
        if (!out) return fail(out.error());
        if (!link::valid_utf8(*out)) return fail("the service installer's output is not UTF-8 text");
        return json(*out);
      });
    }
  } else if (c == "runtime_info") {
    // A few file-status reads of the bundle: answered here, without the
    // round trip through a worker.
    call.respond.resolve(runtime_info(app));
  } else if (c == "sign_in") {
    sign_in(app, call);
  } else if (c == "pick_folder") {
    pick_folder(app, call);
  } else if (c == "dropped_paths") {
    call.respond.resolve(dropped_paths(app));
  } else if (c == "update_status") {
    const auto* rec = updates_record(app);
    call.respond.resolve(rec ? updater::update_status(*rec->updates) : json(nullptr));
  } else if (c == "install_update") {
    if (const auto* rec = updates_record(app)) rec->service->install_in_background();
    call.respond.resolve(nullptr);
  } else if (c == "install_count_get") {
    on_worker(app, call, []() -> Result<json> { return json(updater::counting(home_dir())); });
  } else if (c == "install_count_set") {
    auto on = on_argument(call);
    if (!on) {
      call.respond.reject(on.error());
    } else {
      on_worker(app, call, [on = *on]() -> Result<json> {
        if (auto st = updater::set_install_count(home_dir(), adopt::settled(), on, adopt::problem()); !st)
          return fail(st.error());
        return json(nullptr);
      });
    }
  } else if (c == "login_item_enabled") {
    on_worker(app, call, [app]() -> Result<json> {
      auto on = adopt::login_item_enabled(app);
      if (!on) return fail(on.error());
      return json(*on);
    });
  } else if (c == "set_login_item") {
    auto on = on_argument(call);
    if (!on) {
      call.respond.reject(on.error());
    } else {
      on_worker(app, call, [app, on = *on]() -> Result<json> {
        if (auto st = adopt::set_login_item(app, on); !st) return fail(st.error());
        return json(nullptr);
      });
    }
  } else if (c == "perf_report") {
    auto it = call.args.find("report");
    if (it == call.args.end() || !it->is_string()) {
      call.respond.reject("invalid arguments for command perf_report: \"report\" must be a string");
    } else if (auto st = perf::perf_report(app, call.window, it->get<std::string>()); !st) {
      call.respond.reject(st.error());
    } else {
      call.respond.resolve(nullptr);
    }
  }
  return true;
}

}  // namespace quarn
