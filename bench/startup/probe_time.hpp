#pragma once
// Both probes print "loaded MS" once the first page has finished loading: the
// milliseconds since QUARN_BENCH_T0 (wall clock in nanoseconds, set by the
// driver right before it starts the probe).
#include <cstdio>
#include <cstdlib>
#include <ctime>

inline void report_loaded() {
  static bool done = false;
  if (done) return;
  done = true;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long now = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  const char* t0 = std::getenv("QUARN_BENCH_T0");
  long long start = t0 ? std::atoll(t0) : now;
  std::printf("loaded %.1f\n", static_cast<double>(now - start) / 1e6);
  std::fflush(stdout);
}
