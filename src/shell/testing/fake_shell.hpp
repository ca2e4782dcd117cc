#pragma once
// The in-memory shell backend for tests. `FakeShell` runs the application's
// event loop on a thread of its own (that thread is the application's main
// thread), records everything the application asks of the shell, and lets a
// test drive what a user, a page or the system would do: page calls,
// navigations, page loads, focus, resizes, full screen, close buttons,
// reopen and exit requests, menu, tray and notification clicks, folder
// answers, drags and second launches.
//
// Thread: the driving members are called from the test's thread; each runs
// its work on the application's main thread and waits for it (at most
// `kDriveLimit`). The recorded state may be read at any time (copies).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"
#include "shell/core.hpp"
#include "shell/shell.hpp"

namespace quarn::shell::testing {

inline constexpr std::chrono::milliseconds kDriveLimit{5000};

// A context with the application's permission manifest (one "allow-" and
// one "deny-" permission per command of `commands`), the static capability
// `offline` for local pages, the configuration of Quarn and a small page.
Context make_context(const std::vector<std::string>& commands,
                     const std::vector<std::string>& offline_permissions);
// The application's own context: its 15 commands and the offline capability.
Context default_context();

struct FakeWindow {
  std::string label;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::string init_script;
  bool title_bar_overlay = false;
  bool hidden_title = false;
  bool inline_predictions = true;
  bool writing_tools = true;
  std::string url;                       // current address (the committed document's)
  std::string loading;                   // an address loading but not committed yet
  bool committed_once = false;
  std::vector<std::string> navigations;  // addresses loaded, in order
  std::vector<std::string> evals;        // scripts evaluated, in order
  bool focused = false;
  bool full_screen = false;
  bool visible = true;
  bool minimized = false;
  bool always_on_top = false;
  int unminimize_calls = 0, show_calls = 0, focus_calls = 0;
  // The activation each creation and each focus request took, as its token
  // (or "_TIME" and the time stamp); empty: none.
  std::string created_with;
  std::vector<std::string> focused_with;
  int drag_calls = 0, maximize_toggles = 0;
  bool open = true;
};

struct FakeTray {
  std::string id;
  std::string icon_png;
  bool icon_template = false;
  bool menu_on_left_click = false;
  std::optional<std::string> title;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

struct FakeNotification {
  Notification notification;
  std::string sender;
  std::optional<NotifyAnswer> answer;  // once answered
};

struct FolderRequest {
  std::optional<std::string> parent_label;
  FolderDialog dialog;
  bool answered = false;
};

class FakeBackend;

class FakeShell {
 public:
  explicit FakeShell(Context context = default_context());
  ~FakeShell();  // ends the loop (exit 0) if it still runs
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  Builder& builder() { return builder_; }
  // Builds the application on the loop thread with `args`, runs the loop and
  // waits until the set-up handler has returned. Fails with the build error.
  Status start(std::vector<std::string> args = {}, RunEventHandler on_run_event = {});
  App app() const { return app_; }
  // The exit code once the loop has ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kDriveLimit);
  bool running() const;

  // Runs `fn` on the main thread and waits for it.
  void on_main(std::function<void()> fn);
  // Waits until everything posted to the main thread so far has run.
  void settle();

  // --- driving ---
  // A page call from the top-level page of the window (the page's address is
  // checked against the capabilities; in memory, every navigation commits at
  // once, so that is the address last loaded). Waits for the answer.
  Result<json> invoke(const std::string& label, const std::string& command, json args = json::object(),
                      std::chrono::milliseconds limit = kDriveLimit);
  // A navigation the user started (a clicked link, a submitted form).
  NavDecision user_navigate(const std::string& label, const std::string& url);
  // A navigation no user action started (a script, a timer, or a frame: the
  // engine does not say which).
  NavDecision script_navigate(const std::string& label, const std::string& url);
  void page_loaded(const std::string& label);
  // The window's load in progress fails for a network reason (nothing commits).
  void load_failed(const std::string& label, const std::string& url);
  void new_window_request(const std::string& label, const std::string& url, bool user_action = true);
  void focus(const std::string& label, bool focused);
  void resize(const std::string& label, Size size);
  // A window-state change; with `resize`, a resize event follows it (with
  // the same size: the in-memory window does not change size).
  void set_full_screen(const std::string& label, bool on, bool resize = true);
  void minimize(const std::string& label);
  void close_button(const std::string& label);
  void reopen();
  void request_exit(std::optional<int> code);
  void menu_click(const std::string& item_id);
  // A click may come with the activation the host or the service sends.
  void tray_click(const std::string& tray_id, const std::string& item_id,
                  std::optional<Activation> activation = std::nullopt);
  void answer_notification(std::size_t index, NotifyAnswer answer,
                           std::optional<Activation> activation = std::nullopt);
  void answer_folder(std::size_t index, std::optional<std::filesystem::path> path);
  void drag_over(std::vector<std::string> paths);
  void second_launch(std::vector<std::string> args, std::string cwd,
                     std::optional<Activation> activation = std::nullopt);
  // Page loads follow navigations by themselves unless switched off.
  void set_auto_load(bool on);
  // Navigations commit at once unless switched off; then each waits for
  // `commit` (or `load_failed`).
  void set_auto_commit(bool on);
  void commit(const std::string& label);

  // --- recorded ---
  std::vector<FakeWindow> windows() const;  // open and closed, in creation order
  std::optional<FakeWindow> window(const std::string& label) const;
  std::optional<Menu> menu() const;
  int menu_sets() const;
  std::optional<FakeTray> tray(const std::string& id) const;
  std::vector<std::optional<std::string>> badges() const;
  std::vector<FakeNotification> notifications() const;
  std::vector<FolderRequest> folder_requests() const;
  std::vector<std::string> opened_externally() const;

 private:
  Context context_;
  Builder builder_;
  FakeBackend* backend_ = nullptr;  // owned by the application
  App app_;
  std::thread loop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  std::optional<Status> start_status_;
  std::optional<int> exit_code_;
};

}  // namespace quarn::shell::testing
