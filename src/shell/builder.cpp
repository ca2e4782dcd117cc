// Builder: makes the application on a backend (single instance, autostart, menu).
#include "shell/core.hpp"

#include "shell/autostart.hpp"
#include "shell/single_instance.hpp"
#include "util/check.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

// The core exists from the start, so each chained setter below only stores its value into it;
// `build` later takes it over.
Builder::Builder(Context context) : core_(std::make_shared<AppCore>(std::move(context))) {}

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  core_->second_instance_handler = std::move(handler);
  return *this;
}
Builder& Builder::launch_activation(std::optional<Activation> activation) {
  core_->launch_activation = std::move(activation);
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> args) {
  core_->autostart_args = std::move(args);
  return *this;
}
Builder& Builder::menu(MenuBuilder build) {
  core_->menu_builder = std::move(build);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  core_->on_menu_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->on_window_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  core_->setup = std::move(handler);
  return *this;
}

// A type registered twice is fatal here. The pairs stay in the builder until `build` copies them
// into the core's map, sharing the same pointers.
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  for (auto& [t, v] : states_)
    if (t == type) fatal(std::string("state registered twice: ") + type.name());
  states_.emplace_back(type, std::move(value));
  return *this;
}

Result<App> Builder::build(std::unique_ptr<Backend> backend, std::vector<std::string> args) {
  auto core = core_;
  // The thread that calls `build` is recorded as the main thread.
  core->main_thread = std::this_thread::get_id();
  core->args = std::move(args);
  core->backend = std::move(backend);
  core->states.with_lock([&](auto& m) {
    for (auto& [t, v] : states_) m.emplace(t, v);
  });

  std::shared_ptr<SingleInstance> instance;
  // The lock is taken only when a second-instance handler is set and the backend uses it. If
  // another instance holds it, this process passes on its arguments, working folder and activation
  // token, then exits with 0.
  if (core->second_instance_handler && core->backend->uses_instance_lock()) {
    std::error_code ec;
    Handover me{core->args, fs::current_path(ec).string(),
                core->launch_activation ? core->launch_activation->token : std::string()};
    auto got = SingleInstance::acquire(core->context.config.identifier, me);
    if (!got) return fail(got.error());
    if (got->first == SingleInstance::Outcome::HandedOver) end_process(0);
    instance = std::make_shared<SingleInstance>(std::move(*got->second));
  }
  if (core->autostart_args) {
    const auto& cfg = core->context.config;
    // The entry's file stem falls back to the identifier when no package name is configured.
    std::string name = cfg.package_name.empty() ? cfg.identifier : cfg.package_name;
    core->autostart = std::make_unique<XdgAutostart>(name, cfg.product_name, *core->autostart_args);
  }
  // The first instance's own startup identity: its first window is the one
  // the launcher waits for.
  if (core->launch_activation) core->note_activation(*core->launch_activation);
  // The backend starts only after autostart and the launch activation are set up, and before the
  // instance descriptor is watched.
  if (auto st = core->backend->init(*core); !st) return fail(st.error());
  if (instance) {
    std::weak_ptr<AppCore> weak = core;
    // The weak pointer keeps the watch from holding the core alive, while the captured `instance`
    // keeps the lock and its descriptor alive for as long as the watch lasts. The callback always
    // answers true, so the watch never ends.
    core->backend->watch_readable(instance->fd(), [weak, instance] {
      auto handover = instance->read_handover();
      auto c = weak.lock();
      if (c && handover) {
        std::optional<Activation> activation;
        if (!handover->activation.empty()) activation = Activation{handover->activation, 0};
        c->on_second_instance(handover->args, handover->cwd, activation);
      }
      return true;
    });
  }
  App app(core);
  // The menu is built after `init`, from the finished App handle; a failure in building or setting
  // it fails `build`.
  if (core->menu_builder) {
    auto menu = core->menu_builder(app);
    if (!menu) return fail(menu.error());
    if (auto st = core->backend->set_menu(*menu); !st) return fail(st.error());
  }
  return app;
}

}  // namespace quarn::shell
