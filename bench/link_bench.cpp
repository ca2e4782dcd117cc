// Events per second through one subscription (`serve`) into a counting
// sink, next to reading the very same lines from the same kind of socket
// without parsing them (8192-byte reads, counting line feeds).

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "daemon/link.hpp"

namespace {

// Count of lines after the ready line, so both benchmarks expect kLines + 1 in all.
constexpr int kLines = 100000;

// "ready", then summaries and notifications in turn.
const std::string& stream() {
  // Built once and shared by every iteration and both benchmarks; even indices are summaries and
  // odd ones notifications, 50,000 of each.
  static const std::string s = [] {
    std::string out = "{\"t\":\"ready\",\"port\":4000}\n";
    for (int i = 0; i < kLines; ++i) {
      if (i % 2 == 0) {
        out += "{\"t\":\"summary\",\"summary\":{\"working\":" + std::to_string(i % 7) +
               ",\"waiting\":[{\"sid\":\"s1\",\"label\":\"api\"},{\"sid\":\"s2\",\"label\":\"web\"}]}}\n";
      } else {
        out += "{\"t\":\"notify\",\"sid\":\"s" + std::to_string(i % 5) +
               "\",\"title\":\"Waiting for you\",\"body\":\"The session needs an answer\"}\n";
      }
    }
    return out;
  }();
  return s;
}

// Every callback but offline counts one, so a fully served stream reaches kLines + 1 only if the
// ready line and every summary and notification each reached the sink.
struct CountingSink : quarn::link::Sink {
  long events = 0;
  void up(std::uint16_t) override { ++events; }
  void summary(const quarn::link::Summary&) override { ++events; }
  void notify(const std::string&, const std::string&, const std::string&) override { ++events; }
  void offline() override {}
};

// A socket pair whose far end writes the whole stream and then closes.
struct Feed {
  // fds[0] is the read end handed to the code under test; fds[1] is written only by the writer
  // thread.
  int fds[2];
  std::thread writer;
  Feed() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    writer = std::thread([this] {
      std::string_view rest = stream();
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed reader into an error return instead of SIGPIPE; the loop
        // stops on it, and shutdown then gives the reader end of file.
        ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fds[1], SHUT_WR);
    });
  }
  ~Feed() {
    // The writer is joined before closing, so its socket is never closed under it.
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

void BM_serve_events(benchmark::State& state) {
  long total = 0;
  for (auto _ : state) {
    // A fresh feed each iteration, so socket setup and the writer thread's start are timed here as
    // in the baseline.
    Feed feed;
    CountingSink sink;
    auto status = quarn::link::serve(feed.fds[0], sink, std::chrono::seconds(3), {});
    if (!status || sink.events != kLines + 1) state.SkipWithError("stream not served");
    total += sink.events;
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream().size()));
}
BENCHMARK(BM_serve_events)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_read_lines_only(benchmark::State& state) {
  long total = 0;
  for (auto _ : state) {
    Feed feed;
    // Like serve, the reader writes its request first.
    (void)!::write(feed.fds[0], quarn::link::kSubscribe.data(), quarn::link::kSubscribe.size());
    char buf[quarn::link::kReadBuffer];
    long lines = 0;
    while (true) {
      ssize_t n = ::read(feed.fds[0], buf, sizeof buf);
      if (n <= 0) break;
      const char* p = buf;
      const char* end = buf + n;
      // Counts line feeds in each chunk; a line split across two reads is counted once, at its
      // line feed.
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        ++lines;
        ++p;
      }
    }
    if (lines != kLines + 1) state.SkipWithError("lines lost");
    total += lines;
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream().size()));
}
BENCHMARK(BM_read_lines_only)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
