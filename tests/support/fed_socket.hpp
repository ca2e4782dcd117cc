#pragma once
// A connected Unix stream socket pair whose far end writes a given stream
// from a thread of its own and then shuts its writing side, so that the near
// end reads the stream and then its end. For tests of readers of the
// daemon's lines.

#include <string>
#include <thread>

namespace quarn::testing {

class FedSocket {
 public:
  explicit FedSocket(std::string stream);
  // Waits for the writer, then closes both ends.
  ~FedSocket();
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;

  // False when the pair could not be made (both ends are then -1).
  bool ok() const { return near_ >= 0; }
  int near_end() const { return near_; }
  int far_end() const { return far_; }
  // Waits until the writer has written all, or stopped at a failed send
  // (say, the near end was shut down), and shut its writing side.
  void join();

 private:
  std::string stream_;
  int near_ = -1;
  int far_ = -1;
  std::thread writer_;
};

}  // namespace quarn::testing
