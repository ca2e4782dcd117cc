#include "desktop/notify.hpp"

#include "runtime.hpp"
#include "sys/system.hpp"
#include "util/set_once.hpp"
#include "util/thread.hpp"
#include "windows/registry.hpp"

namespace quarn::notify {

namespace {

// Sets the sender identity exactly once, even when several notification
// threads start together.
std::once_flag SENDER;
SetOnce<Sender> chosen;

// A waiting place for a session notification, if one is free.
bool reserve_waiting() {
  unsigned now = WAITING.load();
  while (now < WAITING_LIMIT) {
    if (WAITING.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

shell::Notification notification(std::string title, std::string body, bool wait) {
  shell::Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.wait = wait;
  if (auto s = sender()) n.desktop_entry = s->desktop_entry;
  return n;
}

}  // namespace

Sender sender_for(const std::string& identifier, const std::optional<std::filesystem::path>& exe) {
  if (exe && in_app_bundle(*exe)) return Sender{identifier, identifier};
  return Sender{UNBUNDLED_SENDER, ""};
}

std::optional<Sender> sender() {
  if (const Sender* s = chosen.get()) return *s;
  return std::nullopt;
}

void init_sender(const shell::App& app) {
  std::call_once(SENDER, [&] {
    std::optional<std::filesystem::path> exe;
    if (auto p = sys::exe_path()) exe = *p;
    chosen.set(sender_for(app.config().identifier, exe));
  });
  // The shell keeps the first identity it is given (per application).
  app.set_notification_sender(chosen.get()->name);
}

void post(const shell::App& app, std::string sid, std::string title, std::string body) {
  spawn_thread([app, sid = std::move(sid), title = std::move(title), body = std::move(body)]() mutable {
    init_sender(app);
    const bool waits = reserve_waiting();
    auto answer = app.notify(notification(std::move(title), std::move(body), waits));
    if (waits && answer && *answer == shell::NotifyAnswer::Clicked) windows::focus_session(app, sid);
    if (waits) WAITING.fetch_sub(1);
  });
}

void post_app(const shell::App& app, std::string title, std::string body) {
  spawn_thread([app, title = std::move(title), body = std::move(body)]() mutable {
    init_sender(app);
    (void)app.notify(notification(std::move(title), std::move(body), false));
  });
}

}  // namespace quarn::notify
