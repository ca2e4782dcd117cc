// Reading the pid out of "daemon.lock".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/home.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The pid is empty for every text that parse_lock must reject.
struct LockCase {
  std::string text;
  std::optional<std::uint32_t> pid;
};

// As the rows show, a lock is accepted either as a bare decimal or as a JSON object with an
// integer "pid". A bare decimal may have one leading "+" and leading zeros. Surrounding white
// space, Unicode spaces included, is trimmed. The pid must lie between 2 and 4294967295, so 0, 1
// and 4294967296 all fail, and so do fractions, exponents, quoted numbers and other JSON shapes.
TEST(ParseLock, Table) {
  // This is a named empty value, so the rejected rows stay short.
  const std::optional<std::uint32_t> none;
  const LockCase cases[] = {
      {"4242", 4242},
      {"  4242 \n", 4242},
      {"\t\r\n4242\n\n", 4242},
      {"+4242", 4242},
      {"0004242", 4242},
      {"{\"pid\":4242}", 4242},
      {" {\"pid\": 4242, \"port\": 5, \"build\": \"x\"}\n", 4242},
      {"{\"port\":1,\"pid\":4294967295}", 4294967295u},
      {"4294967295", 4294967295u},
      {"2", 2},
      {"\xC2\xA0" "77\xE3\x80\x80", 77},  // Unicode white space is trimmed too
      {"", none},
      {"   ", none},
      {"0", none},
      {"1", none},
      {"+1", none},
      {"-4242", none},
      {"++4242", none},
      {"+", none},
      {"+ 4242", none},
      {"4242abc", none},
      {"42 42", none},
      {"4242.0", none},
      {"4.242e3", none},
      {"0x10", none},
      {"4294967296", none},
      {"99999999999999999999999", none},
      {"{\"pid\":\"4242\"}", none},
      {"{\"pid\":4294967296}", none},
      {"{\"pid\":1}", none},
      {"{\"pid\":-4242}", none},
      {"{\"pid\":4242.5}", none},
      {"{\"pid\":4242.0}", none},
      {"{\"pid\":null}", none},
      {"{\"PID\":4242}", none},
      {"{}", none},
      {"{\"pid\":4242", none},
      {"\"4242\"", none},
      {"[4242]", none},
      {"true", none},
      {"\xEF\xBC\x94\xEF\xBC\x92", none},  // full-width digits are not decimal
      {std::string("42\0" "42", 5), none},
      {"4242\xff", none},  // not UTF-8
  };
  // Bracketing the text makes a trimmed or untrimmed white space difference visible in the failure
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lock(c.text), c.pid) << "lock text: [" << c.text << "]";
  }
}

// home_lock_pid reads "daemon.lock" under the given home and is expected to agree with parse_lock.
// Both a missing home and a missing file give no pid.
TEST(HomeLockPid, ReadsTheHomesLockFile) {
  TempDir home;
  EXPECT_EQ(home_lock_pid(home.path()), std::nullopt) << "missing lock";
  EXPECT_EQ(home_lock_pid(home / "no-such-home"), std::nullopt);

  testing::write_file(home / "daemon.lock", "{\"pid\":4242,\"started\":1}\n");
  EXPECT_EQ(home_lock_pid(home.path()), 4242u);

  // 0xC3 starts a two-byte sequence, but "(" is not a continuation byte. The whole file is
  // therefore rejected, not just its tail.
  testing::write_file(home / "daemon.lock", "4242\xc3\x28");
  EXPECT_EQ(home_lock_pid(home.path()), std::nullopt) << "not UTF-8";

  // A lock larger than one read is read whole.
  testing::write_file(home / "daemon.lock", std::string(10000, ' ') + "31337" + std::string(10000, '\n'));
  // The file is 10000 spaces, then 31337, then 10000 newlines, which is 20005 bytes. The pid is
  // found only if the reader gathers every chunk before parsing.
  EXPECT_EQ(home_lock_pid(home.path()), 31337u);

  fs::remove(home / "daemon.lock");
  fs::create_directory(home / "daemon.lock");
  // A directory at the lock path yields no pid rather than an error.
  EXPECT_EQ(home_lock_pid(home.path()), std::nullopt) << "a folder in the lock's place";

  // A fifo without writer must not block the reader.
  fs::remove(home / "daemon.lock");
  // The fifo is created with no writer attached, so a blocking open or read would hang here.
  // ASSERT stops the test if mkfifo fails, since the next check would then test a missing file
  // instead.
  ASSERT_EQ(::mkfifo((home / "daemon.lock").c_str(), 0600), 0);
  EXPECT_EQ(home_lock_pid(home.path()), std::nullopt);
}


}  // namespace
}  // namespace quarn
