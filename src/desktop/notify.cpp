#include "desktop/notify.hpp"

#include <condition_variable>
#include <deque>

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

namespace {

// One job of the notification worker: a session notification (with its
// session) or an application one.
struct Job {
  shell::App app;
  std::optional<std::string> sid;
  std::string title;
  std::string body;
};

void show(Job job) {
  init_sender(job.app);
  if (!job.sid) {
    (void)job.app.notify(notification(std::move(job.title), std::move(job.body), false));
    return;
  }
  const bool waits = reserve_waiting();
  auto n = notification(std::move(job.title), std::move(job.body), waits);
  if (waits) {
    // The place is held until the user answers; the worker goes on at once.
    // The shell keeps the answer's function until the answer comes: it
    // must not keep the application alive through it.
    std::weak_ptr<shell::AppCore> weak = job.app.core_ptr();
    n.answered = [weak, sid = *job.sid](shell::NotifyAnswer answer) {
      if (answer == shell::NotifyAnswer::Clicked) {
        if (auto core = weak.lock()) windows::focus_session(shell::App(core), sid);
      }
      WAITING.fetch_sub(1);
    };
  }
  // A refused notification gets no answer: its place is given back here.
  if (!job.app.notify(n) && waits) WAITING.fetch_sub(1);
}

// The notification worker: one thread, started by the first notification,
// that shows them in the order they were posted. Never destroyed: the
// thread lives as long as the process.
class Worker {
 public:
  void push(Job job) {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= QUEUE_LIMIT) return;
    jobs_.push_back(std::move(job));
    if (!started_) {
      started_ = true;
      spawn_thread([this] { loop(); });
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void loop() {
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      show(std::move(job));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

}  // namespace

void post(const shell::App& app, std::string sid, std::string title, std::string body) {
  worker().push(Job{app, std::move(sid), std::move(title), std::move(body)});
}

void post_app(const shell::App& app, std::string title, std::string body) {
  worker().push(Job{app, std::nullopt, std::move(title), std::move(body)});
}

}  // namespace quarn::notify
