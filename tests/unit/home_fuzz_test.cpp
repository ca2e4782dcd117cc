// Arbitrary bytes in "daemon.lock" and "launch.json": the readers answer
// (some pid or none, some launch or none) and never crash or hang. Fixed
// seeds, a bounded number of inputs; the sanitizer build catches faults.

#include <gtest/gtest.h>

#include <random>

#include "daemon/home.hpp"
#include "daemon/launch.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

// Fragments that steer random inputs into the interesting corners of both
// formats, mixed with raw bytes.
const std::vector<std::string> kPieces = {
    "{", "}", "[", "]", "\"", ":", ",", "\"pid\"", "\"node\"", "\"cli\"", "4242", "+", "-",
    "0", "1", "4294967295", "4294967296", "1e9", ".5", " ", "\n", "\t", "\xC2\xA0", "null",
    "true", "\\u0000", "\\ud800", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98\x80", "\"a\"",
    "/bin/sh", "99999999999999999999999999", "\0",
};

std::string random_input(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 24), pick(0, static_cast<int>(kPieces.size()) - 1),
      byte(0, 255), coin(0, 3);
  std::string s;
  int n = count(rng);
  for (int i = 0; i < n; ++i) {
    if (coin(rng) == 0) {
      s.push_back(static_cast<char>(byte(rng)));
    } else {
      s += kPieces[static_cast<size_t>(pick(rng))];
    }
  }
  return s;
}

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255), op(0, 2);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        s.insert(s.begin() + static_cast<long>(at), static_cast<char>(byte(rng)));
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      default:
        if (at < s.size()) s[at] = static_cast<char>(byte(rng));
    }
  }
  return s;
}

TEST(LockAndLaunchFuzz, ArbitraryBytesGiveAnAnswer) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> seeds = {
      "{\"pid\":4242}", "+4242", " 4242\n", "{\"node\":\"/n\",\"cli\":\"/c\"}", "[\"/n\",\"/c\"]",
      "{\"pid\":4294967295,\"x\":[1,2,{\"y\":null}]}"};
  for (int i = 0; i < 20000; ++i) {
    std::string input = i % 2 ? random_input(rng) : mutate(seeds[i % seeds.size()], rng);
    auto pid = parse_lock(input);
    if (pid) {
      EXPECT_GE(*pid, 2u) << input;
      // Whatever was accepted is valid UTF-8 with the digits in it.
      EXPECT_TRUE(valid_utf8(input));
    }
    auto launch = parse_launch_json(input);
    if (launch) {
      EXPECT_TRUE(valid_utf8(launch->node) && valid_utf8(launch->cli));
    }
    (void)classify_command(input);
    (void)lossy_utf8(input);
  }
}

TEST(LockAndLaunchFuzz, DeepNestingAndLargeInputs) {
  const std::string deep_array = std::string(50000, '[') + std::string(50000, ']');
  const std::string deep_object = "{\"pid\":" + std::string(50000, '[') + "1" + std::string(50000, ']') + "}";
  const std::string unclosed = std::string(50000, '{');
  for (const auto* s : {&deep_array, &deep_object, &unclosed}) {
    EXPECT_EQ(parse_lock(*s), std::nullopt);
    EXPECT_EQ(parse_launch_json(*s), std::nullopt);
  }
  const std::string digits(1 << 20, '7');
  EXPECT_EQ(parse_lock(digits), std::nullopt);
}

TEST(LockAndLaunchFuzz, RandomLockFilesThroughTheFileReader) {
  std::mt19937 rng(7);
  testing::TempDir home;
  for (int i = 0; i < 300; ++i) {
    std::string bytes = random_input(rng);
    testing::write_file(home / "daemon.lock", bytes);
    EXPECT_EQ(home_lock_pid(home.path()), parse_lock(bytes));
  }
}

}  // namespace
}  // namespace quarn
