// Adopting an older home is a rename, not a copy: `home` on a home of 10,000
// files and 1 GiB side by side with a bare rename(2) of the same folder; and
// the web data copy (`copy_into_place`) side by side with "cp -a" of the same
// tree.
//
//   build/release/bench/bench_adopt [--benchmark_filter=...]
//
// The trees are written once under $TMPDIR (default /tmp) and removed at the
// end; every iteration puts the folder back outside the timed part.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "adopt/home.hpp"
#include "adopt/web_data.hpp"
#include "sys/process.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// `files` files of `bytes` each, in folders of 100.
void write_tree(const fs::path& root, int files, size_t bytes) {
  std::string block(bytes, 'q');
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    fs::path f = dir / ("f" + std::to_string(i));
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
  }
}

struct Place {
  fs::path base;
  Place() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/quarn-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

constexpr int HOME_FILES = 10000;
constexpr size_t HOME_BYTES = (size_t{1} << 30) / HOME_FILES;  // 1 GiB in all

// The home of 10,000 files and 1 GiB; with `tiny`, one of a single file,
// to show that the time does not depend on the size.
Place& home_place(bool tiny) {
  static Place big = [] {
    Place p;
    fs::create_directories(p.base / "u");
    write_tree(p.base / "u" / ".corvel", HOME_FILES, HOME_BYTES);
    {
      int fd = ::open((p.base / "u" / ".corvel" / "state.db").c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
    return p;
  }();
  static Place small = [] {
    Place p;
    fs::create_directories(p.base / "u");
    write_tree(p.base / "u" / ".corvel", 1, 1);
    return p;
  }();
  return tiny ? small : big;
}

void BM_HomeAdoption(benchmark::State& state) {
  const bool tiny = state.range(0) == 0;
  fs::path user = home_place(tiny).base / "u";
  ::setenv("HOME", user.c_str(), 1);
  ::unsetenv("QUARN_HOME");
  ::unsetenv("CORVEL_HOME");
  ::unsetenv("HADRIX_HOME");
  for (auto _ : state) {
    state.PauseTiming();
    adopt::reset_for_tests();
    adopt::PLACE.set(adopt::Place::InApplications);
    state.ResumeTiming();
    auto problem = adopt::home();
    state.PauseTiming();
    if (problem) state.SkipWithError(problem->c_str());
    fs::remove(user / ".corvel");
    fs::remove(user / ".quarn" / "adopted-from");
    fs::remove_all(user / ".quarn" / "logs");
    fs::rename(user / ".quarn", user / ".corvel");
    state.ResumeTiming();
  }
  state.SetLabel(tiny ? "1 file" : "10,000 files, 1 GiB");
}
BENCHMARK(BM_HomeAdoption)->Unit(benchmark::kMicrosecond)->Iterations(20)->Arg(1)->Arg(0);

void BM_BareRename(benchmark::State& state) {
  fs::path user = home_place(false).base / "u";
  for (auto _ : state) {
    if (::rename((user / ".corvel").c_str(), (user / ".quarn").c_str()) != 0) state.SkipWithError("rename");
    state.PauseTiming();
    fs::rename(user / ".quarn", user / ".corvel");
    state.ResumeTiming();
  }
  state.SetLabel("10,000 files, 1 GiB");
}
BENCHMARK(BM_BareRename)->Unit(benchmark::kMicrosecond)->Iterations(20);

constexpr int WEB_FILES = 2000;
constexpr size_t WEB_BYTES = (size_t{256} << 20) / WEB_FILES;  // 256 MiB in all

Place& web_place() {
  static Place p = [] {
    Place p;
    write_tree(p.base / "webkit", WEB_FILES, WEB_BYTES);
    return p;
  }();
  return p;
}

void BM_WebDataCopy(benchmark::State& state) {
  fs::path src = web_place().base / "webkit", dst = web_place().base / "copy";
  for (auto _ : state) {
    if (!adopt::copy_into_place(src, dst)) state.SkipWithError("copy_into_place");
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
  state.SetLabel("2,000 files, 256 MiB");
}
BENCHMARK(BM_WebDataCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CpA(benchmark::State& state) {
  fs::path src = web_place().base / "webkit", dst = web_place().base / "copy";
  for (auto _ : state) {
    sys::Command cmd;
    cmd.program = "/bin/cp";
    cmd.args = {"-a", src.string(), dst.string()};
    auto child = sys::spawn(std::move(cmd));
    if (!child || !child->wait() || !child->status()->success()) state.SkipWithError("cp -a");
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
  state.SetLabel("2,000 files, 256 MiB");
}
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
