#pragma once
// The shell's worker threads (`App::spawn`): blocking work of page calls and
// of the application (a password prompt, a daemon start that takes 20 s, a
// socket call). A job never waits behind another: a job that finds no idle
// worker gets a new thread, up to `max` threads (a bound, so that a page
// flooding the bridge cannot exhaust the process's threads; only then do
// jobs queue). A worker left idle for `idle_limit` ends, so a burst of slow
// jobs leaves no crowd of threads behind.
//
// Threads: `spawn` from any thread; it never blocks. Workers are detached and
// never joined; a job that throws is a programming error (the process ends).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quarn::shell {

class WorkerPool {
 public:
  static constexpr unsigned kDefaultMax = 64;
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{30'000};

  explicit WorkerPool(unsigned max = kDefaultMax,
                      std::chrono::milliseconds idle_limit = kDefaultIdleLimit);

  void spawn(std::function<void()> fn);

  // Live worker threads and idle ones among them (for tests and benchmarks).
  unsigned threads() const;
  unsigned idle() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    unsigned idle = 0;
    unsigned threads = 0;
    std::chrono::milliseconds idle_limit;
  };
  static void work(std::shared_ptr<Shared> sh);

  unsigned max_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quarn::shell
