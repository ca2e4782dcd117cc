// A link thread subscribed to an in-process fake daemon that sends one event
// every `gap` milliseconds (default 2000) for `count` events (default 3).
// Prints the link thread's id, so that a trace of the whole program can be
// cut down to that thread:
//
//   strace -f -tt -o trace.txt build/release/bench/proto/bench_link_idle
//   grep "^<tid> " trace.txt
//
// Between two events the link thread is expected to sit in one read call.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "daemon/link.hpp"
#include "support/fake_daemon.hpp"

namespace {

struct Sink : quarn::link::Sink {
  std::atomic<long> tid{0};
  std::atomic<int> events{0};
  void up(std::uint16_t) override {
    tid = static_cast<long>(::syscall(SYS_gettid));
    ++events;
  }
  void summary(const quarn::link::Summary&) override { ++events; }
  void notify(const std::string&, const std::string&, const std::string&) override { ++events; }
  void offline() override {}
};

template <class Fn>
bool wait(Fn done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int gap_ms = argc > 1 ? std::atoi(argv[1]) : 2000;
  int count = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/qi.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    quarn::testing::FakeDaemon daemon(dir / "daemon.sock");  // reads the request, then holds
    Sink sink;
    std::jthread link([&](std::stop_token stop) {
      quarn::link::run(sink, daemon.socket(), quarn::link::kFirstLineTimeout,
                       quarn::link::kBaseDelay, stop);
    });
    if (!wait([&] { return daemon.requests().size() == 1; })) return 1;
    auto conn = daemon.connection(0);
    conn->send("{\"t\":\"ready\",\"port\":4000}\n");
    if (!wait([&] { return sink.events == 1; })) return 1;
    std::fprintf(stderr, "link thread %ld subscribed\n", sink.tid.load());
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      conn->send("{\"t\":\"summary\",\"summary\":{\"working\":1,\"waiting\":[]}}\n");
    }
    if (!wait([&] { return sink.events == count + 1; })) rc = 1;
    std::fprintf(stderr, "link thread %ld received %d events\n", sink.tid.load(), sink.events.load());
    conn.reset();
    link.request_stop();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
