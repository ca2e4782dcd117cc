#pragma once
// Driving a running GTK application from a test thread: work run on its main
// thread, and scripts evaluated in a window's top frame.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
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

// The item labelled `label` in `widget` or its menus and submenus, or none
// (main thread).
inline GtkMenuItem* find_menu_item(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (l && label == l) return GTK_MENU_ITEM(widget);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      if (auto* found = find_menu_item(sub, label)) return found;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkMenuItem* found = nullptr;
    for (GList* k = kids; k && !found; k = k->next) found = find_menu_item(GTK_WIDGET(k->data), label);
    g_list_free(kids);
    return found;
  }
  return nullptr;
}

// Activates the first item labelled `label` in the menu bars of `app`'s
// windows, as a click on it would; whether there was one.
inline bool activate_menu_item(const shell::App& app, const std::string& label) {
  bool done = false;
  on_main_of(app, [&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !done; t = t->next) {
      if (auto* item = find_menu_item(GTK_WIDGET(t->data), label)) {
        gtk_menu_item_activate(item);
        done = true;
      }
    }
    g_list_free(tops);
  });
  return done;
}

// How long a read made while polling waits: an evaluation sent to a page
// that is being left may never be answered (the engine drops it with the
// page), and the poll should ask the next page instead of waiting on it.
inline constexpr std::chrono::seconds kPollRead{4};

// Evaluates an async function body in the top frame of window `label`; its
// JSON result, or the page's error (`wait` at most).
inline Result<nlohmann::json> eval_in(const shell::App& app, const std::string& label, const std::string& body,
                                      std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto f = p->get_future();
  if (!app.post_main([app, label, body, p] {
        shell::gtk::evaluate(app, label, body, [p](Result<std::string> r) { p->set_value(std::move(r)); });
      }))
    return fail("not running");
  if (f.wait_for(wait) != std::future_status::ready) return fail("no answer from the page");
  auto r = f.get();
  if (!r) return fail(r.error());
  auto v = nlohmann::json::parse(*r, nullptr, false);
  if (v.is_discarded()) return fail("not JSON: " + *r);
  return v;
}

}  // namespace quarn::testing
