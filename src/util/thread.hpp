#pragma once
// Starting the unnamed, never-joined threads of the application.

#include <system_error>
#include <thread>
#include <utility>

#include "util/check.hpp"

namespace quarn {

// Runs `fn` on a new detached thread. A thread that cannot be created ends
// the process with "failed to spawn thread": nothing can go on without it.
template <class Fn>
void spawn_thread(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace quarn
