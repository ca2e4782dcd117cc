// Prints Quarn's performance driver script for the sessions given as one
// comma-separated argument, so that another program can run the very same
// measurement. Usage: bench_perf_script SID,SID,...
#include <cstdio>

#include "app/perf.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto settings = quarn::perf::config_from("-", argv[1]);
  std::fputs(quarn::perf::driver_script(settings->sids).c_str(), stdout);
  return 0;
}
