/*
 * Provides a test double for the shell. FakeBackend implements Backend without a windowing system:
 * it records windows, menus, trays, badges, notifications, folder requests and external URLs under
 * one mutex, and runs posted tasks from a queue in `run_loop`. FakeShell builds the application on
 * its own thread with a FakeBackend and waits until the set-up task has run. It then drives events
 * (navigations, focus, resizes, clicks, second launches) by posting tasks with `on_main` and
 * waiting up to kDriveLimit for each. Tests read the recorded state through FakeShell getters,
 * which lock the backend's `m_` and return copies.
 */
#include "shell/testing/fake_shell.hpp"

#include <future>

namespace quarn::shell::testing {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Contexts

namespace {

// Turns a command name into permission form, e.g. "daemon_status" becomes "daemon-status",
// matching names such as "allow-daemon-status" below.
std::string dashed(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// Commands that get allow and deny permissions in `default_context`; its capability grants only
// some of them.
const std::vector<std::string> kCommands = {
    "connect",        "daemon_status",      "dropped_paths", "install_count_get",
    "install_count_set", "install_service", "install_update", "login_item_enabled",
    "perf_report",    "pick_folder",        "runtime_info",  "set_login_item",
    "sign_in",        "start_daemon",       "update_status"};

}  // namespace

// Each command yields two manifest entries: "allow-<name>" lists it in the first vector and
// "deny-<name>" in the second. For example, "pick_folder" gives allow-pick-folder and
// deny-pick-folder. The one capability is local, applies to every window label through "*", and
// holds exactly `offline_permissions`.
Context make_context(const std::vector<std::string>& commands,
                     const std::vector<std::string>& offline_permissions) {
  Context ctx;
  ctx.config.product_name = "Quarn";
  ctx.config.version = "0.1.24";
  ctx.config.identifier = "dev.quarn.desktop";
  ctx.config.package_name = "quarn-desktop";
  ctx.config.frontend_dist = "../offline";
  for (const auto& c : commands) {
    ctx.manifest.push_back({"allow-" + dashed(c), {c}, {}});
    ctx.manifest.push_back({"deny-" + dashed(c), {}, {c}});
  }
  Capability offline;
  offline.identifier = "offline";
  offline.local = true;
  offline.windows = {"*"};
  offline.permissions = offline_permissions;
  ctx.capabilities.push_back(offline);
  ctx.assets["/index.html"] = "";  // not served by the fake
  return ctx;
}

// Grants five of the commands (connect, daemon-status, install-service, runtime-info,
// start-daemon) plus the two window permission constants. The rest, such as sign_in, are declared
// but not allowed.
Context default_context() {
  return make_context(kCommands, {"allow-connect", "allow-daemon-status", "allow-install-service",
                                  "allow-runtime-info", "allow-start-daemon", kAllowStartDragging,
                                  kAllowToggleMaximize});
}

// ---------------------------------------------------------------------------
// FakeBackend

class FakeBackend : public Backend {
 public:
  // Other members dereference `core_`, so they rely on init having run first.
  Status init(AppCore& core) override {
    core_ = &core;
    return {};
  }

  // Runs posted tasks in order on the calling thread, releasing `qm_` while each task runs so
  // tasks can post more. Once `quit_` is set, the loop stops after the current task and drops
  // anything still queued.
  void run_loop() override {
    std::unique_lock lock(qm_);
    while (true) {
      qcv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Woken by quit with work still queued, one more task runs; the check after it then ends the
      // loop.
      if (queue_.empty() && quit_) break;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      if (quit_) break;
    }
    // Set under `qm_` so that `post` and `notify` see the loop as finished from here on.
    ended_ = true;
    queue_.clear();
    lock.unlock();
    // Waiting notifications end without an answer (given outside the lock).
    std::map<std::size_t, std::function<void(NotifyAnswer)>> ended;
    {
      // `waiting_` is taken under `m_`, but the callbacks run after `m_` is released, since they
      // may call back into this backend. A `notify` blocked on its promise then returns None.
      std::lock_guard g(m_);
      ended.swap(waiting_);
    }
    for (auto& p : ended) p.second(NotifyAnswer::None);
  }

  void quit_loop() override {
    std::lock_guard lock(qm_);
    quit_ = true;
    qcv_.notify_all();
  }

  // Returns false once quit was asked or the loop ended. `FakeShell::on_main` then skips waiting
  // for the task.
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(qm_);
    if (ended_ || quit_) return false;
    queue_.push_back(std::move(fn));
    qcv_.notify_all();
    return true;
  }

  void watch_readable(int, std::function<bool()>) override {}
  bool uses_instance_lock() const override { return false; }

  static std::string activation_text(const std::optional<Activation>& a) {
    if (!a) return {};
    // A token wins. Without one, the timestamp gets a "_TIME" prefix, e.g. timestamp 42 gives
    // "_TIME42". No activation gives an empty string.
    return a->token.empty() ? "_TIME" + std::to_string(a->timestamp) : a->token;
  }

  Status create_window(const WindowSettings& s) override {
    {
      std::lock_guard g(m_);
      FakeWindow w;
      w.label = s.label;
      w.title = s.title;
      w.inner_size = s.inner_size;
      w.min_inner_size = s.min_inner_size;
      w.init_script = s.init_script;
      w.title_bar_overlay = s.title_bar_overlay;
      w.hidden_title = s.hidden_title;
      w.inline_predictions = s.inline_predictions;
      w.writing_tools = s.writing_tools;
      // Takes the pending activation from the core, so the window created here consumes it.
      w.created_with = activation_text(core_->take_activation());
      windows_.push_back(w);
    }
    // Runs after `m_` is released, because `load` calls into the core and locks `m_` itself;
    // std::mutex is not recursive.
    load(s.label, Navigation{s.url, true, false});
    return {};
  }

  // A navigation of the top-level page, as the web view makes it: the
  // navigation hook decides, then the address changes (unless commits wait
  // for `commit`) and the page loads.
  NavDecision load(const std::string& label, const Navigation& nav) {
    const std::string& url = nav.url;
    // The hook is called without `m_` held, so it may call back into the backend.
    NavDecision d = core_->on_navigation(label, nav);
    if (d == NavDecision::Browser) {
      std::lock_guard g(m_);
      externals_.push_back(url);
    }
    // Block and Browser leave the window's history and address unchanged.
    if (d != NavDecision::Stay) return d;
    {
      std::lock_guard g(m_);
      auto* w = find(label);
      if (!w) return d;
      w->navigations.push_back(url);
      // With auto-commit off, the URL waits in `loading` and `url` keeps its old value until
      // `FakeShell::commit`.
      if (!auto_commit_) {
        w->loading = url;
        return d;
      }
    }
    commit(label, url);
    return d;
  }

  void commit(const std::string& label, const std::string& url) {
    bool auto_load;
    {
      std::lock_guard g(m_);
      auto* w = find(label);
      if (!w) return;
      w->url = url;
      w->loading.clear();
      w->committed_once = true;
      auto_load = auto_load_;
    }
    // `on_page_load` is posted, not called, so it runs as a later loop task. It is skipped if the
    // window closed in the meantime.
    if (auto_load) {
      post([this, label, url] {
        if (is_open(label)) core_->on_page_load(label, url);
      });
    }
  }

  Result<std::string> window_url(const std::string& label) override {
    std::lock_guard g(m_);
    auto* w = find(label);
    if (!w) return fail("window not found");
    return w->url;
  }
  Result<std::string> window_loading_url(const std::string& label) override {
    std::lock_guard g(m_);
    auto* w = find(label);
    if (!w) return fail("window not found");
    // Reports the pending URL only before the window's first commit; after any commit it is always
    // empty.
    return w->committed_once ? std::string() : w->loading;
  }
  Result<bool> window_focused(const std::string& label) override { return flag(label, &FakeWindow::focused); }
  Result<bool> window_full_screen(const std::string& label) override {
    return flag(label, &FakeWindow::full_screen);
  }
  Result<bool> window_visible(const std::string& label) override { return flag(label, &FakeWindow::visible); }

  Status window_navigate(const std::string& label, const std::string& url) override {
    if (!is_open(label)) return fail("window not found");
    load(label, Navigation{url, true, false});
    return {};
  }
  Status window_eval(const std::string& label, const std::string& script) override {
    return edit(label, [&](FakeWindow& w) { w.evals.push_back(script); });
  }
  Status window_unminimize(const std::string& label) override {
    return edit(label, [](FakeWindow& w) {
      w.minimized = false;
      ++w.unminimize_calls;
    });
  }
  Status window_show(const std::string& label) override {
    return edit(label, [](FakeWindow& w) {
      w.visible = true;
      ++w.show_calls;
    });
  }
  Status window_focus(const std::string& label) override {
    if (!is_open(label)) return fail("window not found");
    // The activation is taken before `edit` locks `m_`, since taking it calls into the core. Each
    // focus call records the activation it used.
    auto used = activation_text(core_->take_activation());
    return edit(label, [&](FakeWindow& w) {
      ++w.focus_calls;
      w.focused_with.push_back(used);
    });
  }
  Status window_close(const std::string& label) override {
    if (!is_open(label)) return fail("window not found");
    close_window(label);
    return {};
  }
  Status window_always_on_top(const std::string& label, bool on) override {
    return edit(label, [&](FakeWindow& w) { w.always_on_top = on; });
  }
  Status window_start_dragging(const std::string& label) override {
    return edit(label, [](FakeWindow& w) { ++w.drag_calls; });
  }
  Status window_toggle_maximize(const std::string& label) override {
    return edit(label, [](FakeWindow& w) { ++w.maximize_toggles; });
  }

  // Order: the close request goes to the core first, then the window is marked closed, then
  // destruction is reported. The entry stays in `windows_` with `open` false, so `find` skips it
  // but `FakeShell::window` still returns it.
  void close_window(const std::string& label) {
    core_->on_window_event(label, WindowEvent{WindowEventKind::CloseRequested, {}});
    {
      std::lock_guard g(m_);
      if (auto* w = find(label)) w->open = false;
    }
    core_->on_window_destroyed(label);
  }

  Status set_menu(const Menu& menu) override {
    std::lock_guard g(m_);
    menu_ = menu;
    ++menu_sets_;
    return {};
  }

  Status create_tray(const TraySettings& s) override {
    std::lock_guard g(m_);
    FakeTray t;
    t.id = s.id;
    t.icon_png = s.icon_png;
    t.icon_template = s.icon_template;
    t.menu_on_left_click = s.menu_on_left_click;
    t.tooltip = s.tooltip;
    t.menu = s.menu;
    // A second tray with the same id replaces the first.
    trays_[s.id] = t;
    return {};
  }
  Status tray_set_title(const std::string& id, const std::optional<std::string>& text) override {
    return tray_edit(id, [&](FakeTray& t) { t.title = text; });
  }
  Status tray_set_tooltip(const std::string& id, const std::string& text) override {
    return tray_edit(id, [&](FakeTray& t) { t.tooltip = text; });
  }
  Status tray_set_menu(const std::string& id, const std::vector<MenuItem>& items) override {
    return tray_edit(id, [&](FakeTray& t) { t.menu = items; });
  }

  void set_badge(const std::optional<std::string>& text) override {
    std::lock_guard g(m_);
    badges_.push_back(text);
  }

  // Every call is recorded; its key in `waiting_` is its index in `notifications_`. Without `wait`
  // it returns None at once. With `wait` and a callback, the callback is stored and None returned.
  // With `wait` and no callback, the caller blocks on a promise until an answer arrives. Once the
  // loop has ended, nothing is stored, and any callback gets None right away.
  Result<NotifyAnswer> notify(const Notification& n, const std::string& sender) override {
    std::shared_ptr<std::promise<NotifyAnswer>> p;
    std::future<NotifyAnswer> f;
    {
      std::lock_guard g(m_);
      notifications_.push_back({n, sender, std::nullopt});
      // The recorded copy drops the callback, so tests copying `notifications_` never hold it.
      notifications_.back().notification.answered = nullptr;  // kept in waiting_ only
      if (!n.wait) return NotifyAnswer::None;
      bool ended;
      {
        // `qm_` is taken inside `m_` only here. `run_loop` releases `qm_` before it takes `m_`.
        std::lock_guard q(qm_);
        ended = ended_;
      }
      if (!ended) {
        if (n.answered) {
          waiting_[notifications_.size() - 1] = n.answered;
          return NotifyAnswer::None;
        }
        p = std::make_shared<std::promise<NotifyAnswer>>();
        f = p->get_future();
        waiting_[notifications_.size() - 1] = [p](NotifyAnswer a) { p->set_value(a); };
      }
    }
    if (!p) {
      if (n.answered) n.answered(NotifyAnswer::None);
      return NotifyAnswer::None;
    }
    return f.get();
  }

  // The answer is recorded even when nobody waits. The callback is erased before it is called, so
  // each callback runs at most once. An out-of-range index only skips the recording.
  void answer_notification(std::size_t index, NotifyAnswer a) {
    std::function<void(NotifyAnswer)> answered;
    {
      std::lock_guard g(m_);
      if (index < notifications_.size()) notifications_[index].answer = a;
      auto it = waiting_.find(index);
      if (it != waiting_.end()) {
        answered = std::move(it->second);
        waiting_.erase(it);
      }
    }
    if (answered) answered(a);
  }

  void pick_folder(const std::optional<std::string>& parent, const FolderDialog& dialog,
                   std::function<void(std::optional<fs::path>)> done) override {
    std::lock_guard g(m_);
    // Request and callback are pushed together, so they share an index for `answer_folder`.
    folders_.push_back({parent, dialog, false});
    folder_done_.push_back(std::move(done));
  }

  void answer_folder(std::size_t index, std::optional<fs::path> path) {
    std::function<void(std::optional<fs::path>)> done;
    {
      std::lock_guard g(m_);
      // A second answer to the same index, or an unknown index, is ignored.
      if (index >= folders_.size() || folders_[index].answered) return;
      folders_[index].answered = true;
      done = std::move(folder_done_[index]);
    }
    if (done) done(std::move(path));
  }

  void open_external(const std::string& url) override {
    std::lock_guard g(m_);
    externals_.push_back(url);
  }

  // Recorded state, read by FakeShell.
  mutable std::mutex m_;
  std::vector<FakeWindow> windows_;
  std::optional<Menu> menu_;
  int menu_sets_ = 0;
  std::map<std::string, FakeTray> trays_;
  std::vector<std::optional<std::string>> badges_;
  std::vector<FakeNotification> notifications_;
  std::map<std::size_t, std::function<void(NotifyAnswer)>> waiting_;
  std::vector<FolderRequest> folders_;
  std::vector<std::function<void(std::optional<fs::path>)>> folder_done_;
  std::vector<std::string> externals_;
  bool auto_load_ = true;
  bool auto_commit_ = true;

  // Skips closed windows, so a window re-created under a closed label is the one found.
  FakeWindow* find(const std::string& label) {
    for (auto& w : windows_)
      if (w.label == label && w.open) return &w;
    return nullptr;
  }
  bool is_open(const std::string& label) {
    std::lock_guard g(m_);
    return find(label) != nullptr;
  }
  // `member` picks which bool of FakeWindow to read, e.g. &FakeWindow::focused.
  Result<bool> flag(const std::string& label, bool FakeWindow::*member) {
    std::lock_guard g(m_);
    auto* w = find(label);
    if (!w) return fail("window not found");
    return w->*member;
  }
  template <class Fn>
  Status edit(const std::string& label, Fn fn) {
    std::lock_guard g(m_);
    auto* w = find(label);
    if (!w) return fail("window not found");
    fn(*w);
    return {};
  }
  template <class Fn>
  Status tray_edit(const std::string& id, Fn fn) {
    std::lock_guard g(m_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return fail("tray item not found");
    fn(it->second);
    return {};
  }

  AppCore* core_ = nullptr;

 private:
  // Guards `queue_`, `quit_` and `ended_`; `m_` guards the recorded state.
  std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// FakeShell

FakeShell::FakeShell(Context context) : context_(context), builder_(std::move(context)) {}

// Asks the app to exit only while it runs. If start failed, the thread has already returned and
// join does not wait.
FakeShell::~FakeShell() {
  if (loop_.joinable()) {
    if (running()) app_.exit(0);
    loop_.join();
  }
}

Status FakeShell::start(std::vector<std::string> args, RunEventHandler on_run_event) {
  // A raw pointer is kept for driving and reading. Ownership moves into the loop thread and then
  // into the builder.
  auto backend = std::make_unique<FakeBackend>();
  backend_ = backend.get();
  loop_ = std::thread([this, args = std::move(args), on_run_event = std::move(on_run_event),
                       backend = std::move(backend)]() mutable {
    auto app = builder_.build(std::move(backend), std::move(args));
    if (!app) {
      std::lock_guard lock(mutex_);
      // A build failure is reported through `start_status_`, and the thread ends without running a
      // loop.
      start_status_ = fail(app.error());
      cv_.notify_all();
      return;
    }
    // The set-up handler runs as the loop's first task; mark the start as
    // done right after it.
    {
      std::lock_guard lock(mutex_);
      app_ = *app;
    }
    // `run` queues the set-up handler behind this task; the marker goes in
    // behind the set-up handler.
    (void)app->post_main([this, a = *app] {
      (void)a.post_main([this] {
        std::lock_guard lock(mutex_);
        start_status_ = Status{};
        cv_.notify_all();
      });
    });
    // `run` blocks until the application exits, so `exit_code_` is set only at the very end.
    int code = run(*app, std::move(on_run_event));
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    // If the loop ended before the marker task ran, start still counts as done, so `start` does
    // not wait out kDriveLimit.
    if (!start_status_) start_status_ = Status{};
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // Returns the build error, success, or a timeout after kDriveLimit.
  if (!cv_.wait_for(lock, kDriveLimit, [&] { return start_status_.has_value(); }))
    return fail("the application did not start in time");
  return *start_status_;
}

std::optional<int> FakeShell::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns nullopt when the app has not exited within `limit`.
  cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

bool FakeShell::running() const {
  std::lock_guard lock(mutex_);
  // True only after a successful start and before an exit code exists.
  return start_status_ && *start_status_ && !exit_code_;
}

void FakeShell::on_main(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // Before a successful build, or once the loop refuses posts, the call returns without waiting.
  if (!app_ || !app_.post_main([fn = std::move(fn), done] {
        fn();
        done->set_value();
      }))
    return;
  f.wait_for(kDriveLimit);
}

void FakeShell::settle() {
  // Two rounds: work posted by the first round's tasks runs in the second.
  on_main([] {});
  on_main([] {});
}

// The answer may arrive after the posted task returns, because the responder can be kept and
// called later. So the future is waited on separately, for `limit`. A missing window is answered
// with its lookup error.
Result<json> FakeShell::invoke(const std::string& label, const std::string& command, json args,
                               std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<Result<json>>>();
  auto f = answer->get_future();
  on_main([&] {
    auto url = backend_->window_url(label);
    if (!url) {
      answer->set_value(fail(url.error()));
      return;
    }
    Responder r([answer](Result<json> v) { answer->set_value(std::move(v)); });
    backend_->core_->on_invoke(label, *url, command, args, r);
  });
  if (f.wait_for(limit) != std::future_status::ready) return fail("no answer in time");
  return f.get();
}

NavDecision FakeShell::user_navigate(const std::string& label, const std::string& url) {
  // Stays Block when the task never ran, e.g. after the app exited.
  NavDecision d = NavDecision::Block;
  on_main([&] { d = backend_->load(label, Navigation{url, false, true}); });
  return d;
}

NavDecision FakeShell::script_navigate(const std::string& label, const std::string& url) {
  NavDecision d = NavDecision::Block;
  on_main([&] { d = backend_->load(label, Navigation{url, false, false}); });
  return d;
}

// Promotes the pending URL; nothing happens when no load is pending.
void FakeShell::commit(const std::string& label) {
  on_main([&] {
    std::string url;
    {
      std::lock_guard g(backend_->m_);
      auto* w = backend_->find(label);
      if (!w || w->loading.empty()) return;
      url = w->loading;
    }
    backend_->commit(label, url);
  });
}

// The pending load is cleared before the core hears of the failure, so the core sees the window
// with nothing loading.
void FakeShell::load_failed(const std::string& label, const std::string& url) {
  on_main([&] {
    {
      std::lock_guard g(backend_->m_);
      auto* w = backend_->find(label);
      if (!w) return;
      w->loading.clear();
    }
    backend_->core_->on_load_failed(label, url);
  });
}

// Reports the window's current committed address, not any pending one.
void FakeShell::page_loaded(const std::string& label) {
  on_main([&] {
    auto url = backend_->window_url(label);
    if (url) backend_->core_->on_page_load(label, *url);
  });
}

void FakeShell::new_window_request(const std::string& label, const std::string& url, bool user_action) {
  on_main([&] { backend_->core_->on_new_window(label, Navigation{url, false, user_action}); });
}

void FakeShell::focus(const std::string& label, bool focused) {
  on_main([&] {
    // A closed or unknown window gets no event.
    if (!backend_->edit(label, [&](FakeWindow& w) { w.focused = focused; })) return;
    backend_->core_->on_window_event(
        label, WindowEvent{focused ? WindowEventKind::Focused : WindowEventKind::Unfocused, {}});
  });
}

void FakeShell::resize(const std::string& label, Size size) {
  on_main([&] {
    if (!backend_->edit(label, [&](FakeWindow& w) { w.inner_size = size; })) return;
    backend_->core_->on_window_event(label, WindowEvent{WindowEventKind::Resized, size});
  });
}

// StateChanged carries the window's current size. With `resize`, a Resized event with that same
// size follows.
void FakeShell::set_full_screen(const std::string& label, bool on, bool resize) {
  on_main([&] {
    Size size;
    if (!backend_->edit(label, [&](FakeWindow& w) {
          w.full_screen = on;
          size = w.inner_size;
        }))
      return;
    backend_->core_->on_window_event(label, WindowEvent{WindowEventKind::StateChanged, size});
    if (resize) backend_->core_->on_window_event(label, WindowEvent{WindowEventKind::Resized, size});
  });
}

void FakeShell::minimize(const std::string& label) {
  // Only the flag changes; no window event reaches the core.
  on_main([&] { (void)backend_->edit(label, [](FakeWindow& w) { w.minimized = true; }); });
}

void FakeShell::close_button(const std::string& label) {
  on_main([&] {
    if (backend_->is_open(label)) backend_->close_window(label);
  });
}

void FakeShell::reopen() {
  on_main([&] { backend_->core_->on_reopen(); });
}

void FakeShell::request_exit(std::optional<int> code) {
  on_main([&] { backend_->core_->request_exit(code); });
}

void FakeShell::menu_click(const std::string& item_id) {
  on_main([&] { backend_->core_->on_menu_event(item_id); });
}

void FakeShell::tray_click(const std::string& tray_id, const std::string& item_id,
                           std::optional<Activation> activation) {
  on_main([&] {
    // Noted before the tray event, so the handler can take the activation.
    if (activation) backend_->core_->note_activation(*activation);
    backend_->core_->on_tray_event(tray_id, item_id);
  });
}

// Runs on the calling thread rather than through `on_main`, so it can release a `notify` that may
// be blocking the loop thread.
void FakeShell::answer_notification(std::size_t index, NotifyAnswer answer,
                                    std::optional<Activation> activation) {
  if (activation) backend_->core_->note_activation(*activation);
  backend_->answer_notification(index, answer);
}

void FakeShell::answer_folder(std::size_t index, std::optional<fs::path> path) {
  on_main([&] { backend_->answer_folder(index, path); });
}

void FakeShell::drag_over(std::vector<std::string> paths) {
  on_main([&] { backend_->core_->on_drag_paths(paths); });
}

// Delivers the hand-over to the core on the loop, as a real second launch would.
void FakeShell::second_launch(std::vector<std::string> args, std::string cwd,
                              std::optional<Activation> activation) {
  on_main([&] { backend_->core_->on_second_instance(args, cwd, activation); });
}

// Affects only later loads; a load already pending stays pending.
void FakeShell::set_auto_commit(bool on) {
  std::lock_guard g(backend_->m_);
  backend_->auto_commit_ = on;
}

void FakeShell::set_auto_load(bool on) {
  std::lock_guard g(backend_->m_);
  backend_->auto_load_ = on;
}

std::vector<FakeWindow> FakeShell::windows() const {
  std::lock_guard g(backend_->m_);
  return backend_->windows_;
}

// Searches from the back, so the most recent window with that label is returned, whether open or
// closed.
std::optional<FakeWindow> FakeShell::window(const std::string& label) const {
  std::lock_guard g(backend_->m_);
  for (auto it = backend_->windows_.rbegin(); it != backend_->windows_.rend(); ++it)
    if (it->label == label) return *it;
  return std::nullopt;
}

std::optional<Menu> FakeShell::menu() const {
  std::lock_guard g(backend_->m_);
  return backend_->menu_;
}

int FakeShell::menu_sets() const {
  std::lock_guard g(backend_->m_);
  return backend_->menu_sets_;
}

std::optional<FakeTray> FakeShell::tray(const std::string& id) const {
  std::lock_guard g(backend_->m_);
  auto it = backend_->trays_.find(id);
  if (it == backend_->trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::optional<std::string>> FakeShell::badges() const {
  std::lock_guard g(backend_->m_);
  return backend_->badges_;
}

std::vector<FakeNotification> FakeShell::notifications() const {
  std::lock_guard g(backend_->m_);
  return backend_->notifications_;
}

std::vector<FolderRequest> FakeShell::folder_requests() const {
  std::lock_guard g(backend_->m_);
  return backend_->folders_;
}

std::vector<std::string> FakeShell::opened_externally() const {
  std::lock_guard g(backend_->m_);
  return backend_->externals_;
}

}  // namespace quarn::shell::testing
