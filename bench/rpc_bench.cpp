// One ping exchange with an in-process fake daemon, next to the bare
// exchange of the same bytes on the same socket (connect, write the request,
// read up to the line feed, close) without time-outs, deadline or JSON.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/rpc.hpp"
#include "support/fake_daemon.hpp"

namespace {

using quarn::testing::FakeDaemon;

// The canned line the fake daemon sends back; BM_ping_in checks its port of 4000, and the trailing
// line feed is what ends the bare exchange's read loop.
const char* const kReply =
    R"({"ok":true,"port":4000,"pid":12345,"build":"0.1.24+0123456789ab","node":"/usr/bin/node"})"
    "\n";

// A temporary directory with a fake daemon listening on daemon.sock inside it; both benchmarks
// talk to this same socket.
struct Home {
  std::filesystem::path dir;
  std::unique_ptr<FakeDaemon> daemon;
  Home() {
    char tmpl[] = "/tmp/qb.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    daemon = std::make_unique<FakeDaemon>(dir / "daemon.sock", quarn::testing::fake::reply(kReply));
  }
  ~Home() {
    // The daemon is destroyed before the directory is removed, because its socket file lives
    // inside that directory.
    daemon.reset();
    std::filesystem::remove_all(dir);
  }
};

Home& home() {
  // Function-local static: built on the first call, shared by both benchmarks, and destroyed at
  // program exit.
  static Home h;
  return h;
}

void BM_ping_in(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) {
    auto info = quarn::ping_in(h.dir);
    if (!info || info->port != 4000) state.SkipWithError("ping failed");
    benchmark::DoNotOptimize(info);
  }
}
// Real time rather than CPU time, since most of each exchange is spent waiting on the daemon's
// thread.
BENCHMARK(BM_ping_in)->UseRealTime();

void BM_bare_exchange(benchmark::State& state) {
  auto& h = home();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (h.dir / "daemon.sock").string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  const std::string request = "{\"op\":\"ping\"}\n";
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
    }
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    std::size_t got = 0;
    // Reads until a chunk contains a line feed, or until end of stream or an error; got counts all
    // bytes read.
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_bare_exchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
