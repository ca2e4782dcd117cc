#pragma once
// Driving a running GTK application from a test thread: work run on its main
// thread, and scripts evaluated in a window's top frame.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::testing {

// The thread a test's GTK application runs its loop on. WebKit takes the
// thread that first used it as its main thread and tears its run loop down
// when that thread exits, which can deadlock with its own IPC threads. So
// the thread never exits: once the loop has returned it parks, and the test
// program ends with _exit.
class LoopThread {
 public:
  void start(std::function<void()> body) {
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    std::thread([body = std::move(body), ended] {
      body();
      ended->set_value();
      for (;;) ::pause();
    }).detach();
  }
  // Asks `app` (when there is one) to exit and waits, 30 s at most, for its
  // loop to return.
  void stop(const shell::App* app) {
    if (!ended_.valid()) return;
    if (app) app->exit(0);
    EXPECT_EQ(ended_.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the loop did not end";
  }

 private:
  std::future<void> ended_;
};

// Runs `fn` on the main thread of `app` and waits (10 s at most) for it.
template <class Fn>
void on_main_of(const shell::App& app, Fn fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  ASSERT_TRUE(app.post_main([fn, done]() mutable {
    fn();
    done->set_value();
  }));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Evaluates an async function body in the top frame of window `label`; its
// JSON result, or the page's error (15 s at most).
inline Result<nlohmann::json> eval_in(const shell::App& app, const std::string& label, const std::string& body) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto f = p->get_future();
  if (!app.post_main([app, label, body, p] {
        shell::gtk::evaluate(app, label, body, [p](Result<std::string> r) { p->set_value(std::move(r)); });
      }))
    return fail("not running");
  if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return fail("no answer from the page");
  auto r = f.get();
  if (!r) return fail(r.error());
  auto v = nlohmann::json::parse(*r, nullptr, false);
  if (v.is_discarded()) return fail("not JSON: " + *r);
  return v;
}

}  // namespace quarn::testing
