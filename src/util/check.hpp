#pragma once
// Fatal programming errors: a broken invariant that no caller can recover
// from (a state record never registered, a main-thread call made elsewhere,
// a thread that cannot be started). The process ends with the text on
// stderr and SIGABRT, so that a core dump or the sanitizer shows where.
//
// Errors a user or a peer can cause are values (util/result.hpp), never this.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quarn {

// Writes `what` and a newline to stderr and aborts. Any thread.
[[noreturn]] inline void fatal(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarn

// Ends the process with `msg` (anything convertible to std::string_view,
// evaluated only on failure) unless `cond` holds.
#define QUARN_CHECK(cond, msg)          \
  do {                                  \
    if (!(cond)) ::quarn::fatal(msg);   \
  } while (false)
