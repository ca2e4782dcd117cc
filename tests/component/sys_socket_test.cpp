// Unix sockets through sys/socket: the connect's time limit against a
// listener that never accepts, time-outs, and writes to a peer that left.

#include "sys/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/stuck_listener.hpp"
#include "support/support.hpp"

namespace quarn::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::testing::StuckListener;
using quarn::testing::TempDir;

// A connect to a listener whose queue is full gives up with EAGAIN once its
// limit has passed, instead of waiting for room for ever.
TEST(ConnectUnix, FullQueueEndsAtTheLimit) {
  TempDir tmp;
  StuckListener stuck(tmp / "s.sock");
  ASSERT_TRUE(stuck.ok());
  for (auto limit : {Clock::duration(200ms), Clock::duration(1s)}) {
    auto start = Clock::now();
    auto fd = connect_unix(tmp / "s.sock", limit);
    auto took = Clock::now() - start;
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), EAGAIN);
    EXPECT_EQ(error_text(fd.error()), "Resource temporarily unavailable");
    EXPECT_GE(took, limit - 10ms);
    EXPECT_LT(took, 5 * limit);
  }
}

TEST(ConnectUnix, NoListenerAndOverlongPath) {
  TempDir tmp;
  auto missing = connect_unix(tmp / "none.sock", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto longer = connect_unix(tmp / std::string(200, 'x'), 1s);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), ENAMETOOLONG);
}

TEST(Socket, ReadTimeOutAndWriteToAPeerThatLeft) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd near(pair[0]), far(pair[1]);

  ASSERT_TRUE(set_receive_timeout(near.get(), 50ms));
  char buf[8];
  auto waited = read_some(near.get(), buf, sizeof buf);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), EAGAIN);

  ASSERT_TRUE(send_all(far.get(), "hi"));
  auto got = read_some(near.get(), buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "hi");

  // A writer whose peer is gone gets EPIPE, and this process lives on.
  far.reset();
  auto sent = send_all(near.get(), "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), EPIPE);
}

// A shut-down socket ends a read waiting in another thread.
TEST(Socket, ShutdownWakesAReader) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd near(pair[0]), far(pair[1]);
  std::expected<std::size_t, Errno> got;
  std::thread reader([&] {
    char buf[8];
    got = read_some(near.get(), buf, sizeof buf);
  });
  shutdown_both(near.get());
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

}  // namespace
}  // namespace quarn::sys
