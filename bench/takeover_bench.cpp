// How soon `takeover` notices a daemon it started: the time from the started
// daemon's first answer on its socket to `takeover` returning.
//
// Each iteration takes a fresh home, lets `takeover` start the daemon of a
// runtime (a copy made of links to the real runtime's node and daemon, without
// the agent, so that the daemon is started directly), and watches the home
// from a second thread that pings it every millisecond to see the first
// answer. The runtime is QUARN_BENCH_RUNTIME, or the runtime of the Quarn.app
// beside this program's build folder.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "runtime.hpp"
#include "sys/system.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path source_runtime() {
  if (const char* env = std::getenv("QUARN_BENCH_RUNTIME"); env && *env) return env;
  auto exe = quarn::sys::exe_path();
  fs::path build = exe ? exe->parent_path().parent_path() : fs::current_path();
  return build / "Quarn.app/Contents/Resources/runtime";
}

std::string read_build(const fs::path& runtime) {
  std::ifstream in(runtime / "BUILD");
  std::string build;
  std::getline(in, build);
  while (!build.empty() && std::isspace(static_cast<unsigned char>(build.back()))) build.pop_back();
  return build;
}

void stop(const fs::path& home) {
  auto pid = quarn::home_lock_pid(home);
  if (!pid) return;
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (quarn::sys::process_exists(*pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_FirstAnswerToTakeover(benchmark::State& state) {
  const fs::path real = source_runtime();
  const std::string build = read_build(real);
  if (build.empty()) {
    state.SkipWithError(("no runtime at " + real.string()).c_str());
    return;
  }
  char tmpl[] = "/tmp/qb.XXXXXX";
  const fs::path tmp = mkdtemp(tmpl);
  const fs::path runtime = tmp / "rt";
  fs::create_directories(runtime);
  fs::create_symlink(fs::canonical(real / "node"), runtime / "node");
  fs::create_symlink(fs::canonical(real / "quarn"), runtime / "quarn");
  fs::copy_file(real / "BUILD", runtime / "BUILD");
  setenv("HOME", tmp.c_str(), 1);
  quarn::BUNDLE.set(quarn::Bundle{runtime, false});

  double total_ms = 0;
  double worst_ms = 0;
  int n = 0;
  for (auto _ : state) {
    const fs::path home = tmp / ("h" + std::to_string(n));
    fs::create_directories(home);
    setenv("QUARN_HOME", home.c_str(), 1);

    std::atomic<bool> done{false};
    std::optional<Clock::time_point> first;
    std::thread watcher([&] {
      while (!done) {
        auto info = quarn::ping_in(home);
        if (info && info->port) {
          first = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto t0 = Clock::now();
    quarn::Takeover outcome = quarn::takeover(build, runtime / "node");
    auto returned = Clock::now();
    done = true;
    watcher.join();
    if (!std::holds_alternative<quarn::Started>(outcome) || !first) {
      state.SkipWithError("the daemon did not start");
      stop(home);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - *first).count());
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(returned - *first).count());
    total_ms += std::chrono::duration<double, std::milli>(returned - t0).count();
    ++n;
    stop(home);
  }
  if (n) {
    state.counters["takeover_total_ms"] = total_ms / n;
    state.counters["worst_ms"] = worst_ms;
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

BENCHMARK(BM_FirstAnswerToTakeover)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
