#pragma once
// The clock a deadline is measured with, passed in where tests must move
// time without waiting for it.

#include <chrono>
#include <functional>

namespace quarn {

// Returns the current time of a monotonic clock.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace quarn
