#pragma once
// A process-wide value that is written once and then read from any thread
// without a lock. A second `set` is ignored and reports false.

#include <atomic>
#include <optional>
#include <utility>

namespace quarn {

template <class T>
class SetOnce {
 public:
  constexpr SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Thread-safe; the first caller wins.
  bool set(T value) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
    value_.emplace(std::move(value));
    state_.store(2, std::memory_order_release);
    return true;
  }

  // Null until the value is fully published.
  const T* get() const {
    return state_.load(std::memory_order_acquire) == 2 ? &*value_ : nullptr;
  }
  bool is_set() const { return get() != nullptr; }

  // Tests only: forget the value so another case can set it again.
  void reset_for_tests() {
    state_.store(0, std::memory_order_release);
    value_.reset();
  }

 private:
  std::atomic<int> state_{0};
  std::optional<T> value_;
};

}  // namespace quarn
