#pragma once
// A Unix socket listener that never accepts and whose queue is already
// full, standing for a daemon that hangs: a blocking connect to it waits for
// room that never comes.

#include <filesystem>
#include <vector>

namespace quarn::testing {

class StuckListener {
 public:
  // Listens on `path` with the smallest queue and fills it. Check `ok()`.
  explicit StuckListener(const std::filesystem::path& path);
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;

  // True when listening with a full queue (a further non-blocking connect
  // was refused with EAGAIN).
  bool ok() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

}  // namespace quarn::testing
