/*
 * Eight threads race to set one SetOnce<std::string>. It reads null before the race, exactly one
 * set reports success, a later set fails, and the stored value stays the winner's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/set_once.hpp"

namespace quarn {

TEST(SetOnce, FirstWriterWinsAcrossThreads) {
  SetOnce<std::string> value;
  EXPECT_EQ(value.get(), nullptr);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (value.set("writer " + std::to_string(i))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(value.get(), nullptr);
  EXPECT_FALSE(value.set("late"));
  EXPECT_NE(*value.get(), "late");
}

}  // namespace quarn
