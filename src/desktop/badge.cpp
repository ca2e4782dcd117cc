/*
 * Sets the launcher badge through the shell and ends the process when called off the main thread.
 */
#include "desktop/badge.hpp"

#include <cstdio>
#include <cstdlib>

namespace quarn::badge {

void set(const shell::App& app, std::optional<std::string> text) {
  if (!app.on_main_thread()) {
    std::fputs("run_on_main_thread runs on the main thread\n", stderr);
    std::abort();
  }
  app.set_badge(std::move(text));
}

}  // namespace quarn::badge
