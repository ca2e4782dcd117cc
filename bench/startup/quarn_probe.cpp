// Quarn's start-up as the program makes it (context thread, builder with
// single instance and autostart, shell build, menu-bar item, the first
// window with its fixed appearance on the offline page), reporting when the
// window's page has finished loading. Runs until killed.
#include <pthread.h>

#include <cstdlib>
#include <optional>

#include "app/app.hpp"
#include "probe_time.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  using namespace quarn;
  std::optional<Result<shell::Context>> ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        *static_cast<std::optional<Result<shell::Context>>*>(p) =
            shell::Context::build(shell::embedded_files());
        return nullptr;
      },
      &ctx);
  pthread_join(t, nullptr);
  if (!*ctx) return 101;
  shell::Builder builder(std::move(**ctx));
  manage_states(builder);
  builder.single_instance(on_second_instance)
      .autostart({"--autostart"})
      .on_window_event(on_window_event)
      .invoke_handler(handle_command)
      .setup([](const shell::App& app) -> Status {
        MAIN_THREAD.set(std::this_thread::get_id());
        shell::TraySettings tray;
        tray.id = "quarn";
        if (const auto* icon = app.resource("icons/tray.png")) tray.icon_png = *icon;
        tray.tooltip = "Quarn";
        tray.menu = {shell::MenuItem::item("tray:open", "Open Quarn"),
                     shell::MenuItem::item("tray:quit", "Quit Quarn")};
        if (auto st = app.build_tray(tray); !st) return st;
        // QUARN_BENCH_URL replaces the offline page (the idle count uses a
        // page that does not poll).
        const char* url = std::getenv("QUARN_BENCH_URL");
        auto s = windows::window_settings(app, "main-1", url ? url : shell::local_url());
        s.on_page_load = [](const shell::Window&, const std::string&) { report_loaded(); };
        auto w = app.build_window(s);
        if (!w) return fail(w.error());
        return {};
      });
  auto app = builder.build(shell::gtk::make_backend(), std::vector<std::string>(argv + 1, argv + argc));
  if (!app) return 1;
  return shell::run(*app, on_run_event);
}
