#pragma once
// "NAME MS" lines: milliseconds since QUARN_BENCH_T0 (wall clock in
// nanoseconds, set by the driver right before it starts the probe).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

inline double since_t0_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long now = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  const char* t0 = std::getenv("QUARN_BENCH_T0");
  long long start = t0 ? std::atoll(t0) : now;
  return static_cast<double>(now - start) / 1e6;
}

inline void stamp(const std::string& name) {
  std::printf("%s %.1f\n", name.c_str(), since_t0_ms());
  std::fflush(stdout);
}
