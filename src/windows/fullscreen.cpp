/*
 * Keeps the page's full-screen mark current. resized marks the window at once and, through a
 * process-wide set of pending labels, starts at most one delayed second look per window at a time.
 */
#include "windows/fullscreen.hpp"

#include <set>
#include <thread>

#include "util/guarded.hpp"
#include "util/thread.hpp"

namespace quarn::windows {

namespace {

// The windows whose second look is pending.
Guarded<std::set<std::string>>& RECHECK() {
  static Guarded<std::set<std::string>> set;
  return set;
}

}  // namespace

std::string fullscreen_script(bool on) {
  return std::string("document.documentElement.toggleAttribute('data-fullscreen', ") +
         (on ? "true" : "false") + ")";
}

void tell_fullscreen(const shell::Window& window) {
  auto full = window.is_full_screen();
  (void)window.eval(fullscreen_script(full && *full));
}

void resized(const shell::App& app, const std::string& label) {
  auto window = app.window(label);
  if (!window) return;
  tell_fullscreen(*window);
  // insert reports true only when no look is already pending, so a burst of resizes within the
  // delay spawns one thread.
  bool fresh = RECHECK().with_lock([&](std::set<std::string>& s) { return s.insert(label).second; });
  if (!fresh) return;
  spawn_thread([w = *window, label] {
    std::this_thread::sleep_for(RECHECK_DELAY);
    // Erasing the label before the look lets a resize that arrives during it schedule a new one.
    RECHECK().with_lock([&](std::set<std::string>& s) { s.erase(label); });
    tell_fullscreen(w);
  });
}

}  // namespace quarn::windows
