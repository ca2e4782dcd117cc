// Two copies of the application adopting the same older home at the same
// moment: exactly one moves it, the other ends in the same consistent state.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "adopt/home.hpp"
#include "adopt_support.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {
namespace {

class RaceTest : public AdoptTest {
 protected:
  // Starts a probe without waiting for it.
  sys::Child spawn_probe(std::vector<std::pair<std::string, std::string>> env) {
    sys::Command cmd;
    cmd.program = QUARN_ADOPT_PROBE;
    cmd.args = {"home"};
    env.emplace_back("ADOPT_PLACE", "apps");
    cmd.env = std::move(env);
    cmd.in = sys::Stdio::null();
    cmd.out = sys::Stdio::piped();
    auto child = sys::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }
  static std::string finish(sys::Child& child) {
    std::string out = sys::read_all(child.stdout_pipe().get());
    auto st = child.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(st && *st && (*st)->success());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  int moved_lines() {
    auto log = start_log(quarn());
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.starts_with("quarn: moved " + corvel().string() + " to ");
    }));
  }
};

TEST_F(RaceTest, TwoCopiesAtOnceMoveTheHomeOnce) {
  Tree files = sample_home("corvel");
  plant(corvel(), files);
  start_daemon(corvel());

  sys::Child one = spawn_probe({});
  sys::Child two = spawn_probe({});
  EXPECT_EQ(finish(one), "ok");
  EXPECT_EQ(finish(two), "ok");

  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  EXPECT_EQ(snapshot(quarn()), files);
  EXPECT_EQ(moved_lines(), 1);
}

TEST_F(RaceTest, TwoCopiesAtOnceSetAnEmptyNewHomeAsideOnce) {
  Tree files = sample_home("corvel");
  plant(corvel(), files);
  fs::create_directories(quarn());

  sys::Child one = spawn_probe({});
  sys::Child two = spawn_probe({});
  EXPECT_EQ(finish(one), "ok");
  EXPECT_EQ(finish(two), "ok");

  EXPECT_EQ(snapshot(quarn()), files);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(user_)) aside += e.path().filename().string().starts_with(".quarn.empty-");
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(moved_lines(), 1);
}

// The second copy arrives while the first has moved the home but not yet
// linked it: it makes the link from the marker, and the first takes that
// link as its own.
TEST_F(RaceTest, ASecondCopyBetweenRenameAndLink) {
  Tree files = sample_home("corvel");
  plant(corvel(), files);
  const fs::path held = tmp_ / "held";
  sys::Child first = spawn_probe({{"ADOPT_HOLD_AT", "Symlink:1"}, {"ADOPT_HOLD_FILE", held.string()}});
  ASSERT_TRUE(poll_until([&] { return fs::exists(held); }, std::chrono::seconds(30)));
  EXPECT_FALSE(sys::exists_here(corvel()));

  sys::Child second = spawn_probe({});
  // Its repair step makes the link; then it waits for the first one's lock.
  ASSERT_TRUE(poll_until([&] { return sys::entry_kind(corvel()) == sys::EntryKind::Link; }, std::chrono::seconds(30)));
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());

  ASSERT_TRUE(first.kill(SIGUSR1));
  EXPECT_EQ(finish(first), "ok");
  EXPECT_EQ(finish(second), "ok");
  EXPECT_EQ(fs::read_symlink(corvel()), quarn());
  EXPECT_EQ(snapshot(quarn()), files);
  EXPECT_EQ(moved_lines(), 1);
}

// A copy that starts while another is in the middle of the move.
TEST_F(RaceTest, TheLockMakesTheSecondCopyWait) {
  Tree files = sample_home("corvel");
  plant(corvel(), files);
  const fs::path held = tmp_ / "held";
  sys::Child first = spawn_probe({{"ADOPT_HOLD_AT", "Rename:1"}, {"ADOPT_HOLD_FILE", held.string()}});
  ASSERT_TRUE(poll_until([&] { return fs::exists(held); }, std::chrono::seconds(30)));

  sys::Child second = spawn_probe({});
  ASSERT_TRUE(first.kill(SIGUSR1));
  EXPECT_EQ(finish(first), "ok");
  EXPECT_EQ(finish(second), "ok");
  EXPECT_EQ(snapshot(quarn()), files);
  EXPECT_EQ(moved_lines(), 1);
}

}  // namespace
}  // namespace quarn::testing
