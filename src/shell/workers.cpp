#include "shell/workers.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "util/check.hpp"

namespace quarn::shell {

WorkerPool::WorkerPool(unsigned max, std::chrono::milliseconds idle_limit) : max_(max == 0 ? 1 : max) {
  shared_->idle_limit = idle_limit;
}

void WorkerPool::spawn(std::function<void()> fn) {
  auto sh = shared_;
  std::unique_lock lock(sh->mutex);
  sh->queue.push_back(std::move(fn));
  // Every idle worker is already woken for an earlier job when there are at
  // least as many queued jobs as idle workers: this one needs a new thread.
  if (sh->idle >= sh->queue.size()) {
    sh->cv.notify_one();
    return;
  }
  if (sh->threads >= max_) return;  // a busy worker takes it when done
  ++sh->threads;
  lock.unlock();
  try {
    std::thread(&WorkerPool::work, sh).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --sh->threads;
    // With workers left, one of them takes the job when done; with none,
    // nothing ever would.
    QUARN_CHECK(sh->threads > 0, "failed to spawn thread");
  }
}

void WorkerPool::work(std::shared_ptr<Shared> sh) {
  std::unique_lock lock(sh->mutex);
  while (true) {
    while (sh->queue.empty()) {
      ++sh->idle;
      bool woken = sh->cv.wait_for(lock, sh->idle_limit, [&] { return !sh->queue.empty(); });
      --sh->idle;
      if (!woken) {
        --sh->threads;
        return;
      }
    }
    auto job = std::move(sh->queue.front());
    sh->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      fatal(std::string("uncaught exception in a worker: ") + e.what());
    }
    job = nullptr;  // the job's captures go before the worker waits again
    lock.lock();
  }
}

unsigned WorkerPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

unsigned WorkerPool::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle;
}

}  // namespace quarn::shell
