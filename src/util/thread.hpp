#pragma once
// Starting the unnamed, never-joined threads of the application.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace quarn {

// Runs `fn` on a new detached thread. A thread that cannot be created ends
// the process with "failed to spawn thread": nothing can go on without it.
template <class Fn>
void spawn_thread(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace quarn
