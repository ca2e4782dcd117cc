// Single instance: the folder it trusts, hand-overs with texts that are not
// UTF-8, the second launch's startup identity, and a peer that trickles its
// message.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "support/support.hpp"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::poll_until;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

constexpr const char* kId = "dev.quarn.test";

// Waits until a peer is waiting on the listening socket.
bool peer_waiting(const SingleInstance& owner) {
  pollfd p{owner.fd(), POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

TEST(SingleInstanceFolder, OnlyAPrivateFolderOfThisUserIsTrusted) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool link = false;          // XDG_RUNTIME_DIR is a link to a private folder
    bool other_owner = false;   // owned by another user (needs root to set up)
    bool trusted;
  };
  const Case cases[] = {
      {"private", fs::perms::owner_all, false, false, true},
      {"group-writable", fs::perms::owner_all | fs::perms::group_all, false, false, false},
      {"world-writable", fs::perms::all, false, false, false},
      {"sticky world-writable", fs::perms::all | fs::perms::sticky_bit, false, false, false},
      {"link to a private folder", fs::perms::owner_all, true, false, false},
      {"another user's", fs::perms::owner_all, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::getuid() != 0) continue;  // cannot give a folder away
    TempDir home, base;
    fs::path real = base / "run";
    fs::create_directory(real);
    fs::permissions(real, c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    }
    fs::path given = real;
    if (c.link) {
      given = base / "link";
      fs::create_directory_symlink(real, given);
    }
    ScopedEnv xdg("XDG_RUNTIME_DIR", given.string());
    ScopedEnv h("HOME", home.path().string());
    auto dir = SingleInstance::runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    fs::path fallback = home / ".cache" / "quarn-instance";
    EXPECT_EQ(*dir, c.trusted ? given : fallback);
    if (!c.trusted) {
      struct stat st{};
      ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // The start goes on: the instance is taken in the fallback folder.
      auto got = SingleInstance::acquire(kId, {{}, "/"});
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->first, SingleInstance::Outcome::First);
      EXPECT_TRUE(fs::exists(fallback / (std::string(kId) + ".sock")));
      EXPECT_FALSE(fs::exists(real / (std::string(kId) + ".sock")));
    }
  }
}

TEST(SingleInstanceFolder, FailsWhenTheFallbackIsNotPrivateEither) {
  TempDir home, run;
  fs::permissions(run.path(), fs::perms::all);
  fs::create_directories(home / ".cache" / "quarn-instance");
  fs::permissions(home / ".cache" / "quarn-instance", fs::perms::all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().string());
  ScopedEnv h("HOME", home.path().string());
  EXPECT_FALSE(SingleInstance::runtime_dir());
  EXPECT_FALSE(SingleInstance::acquire(kId, {{}, "/"}));
}

// Arguments and a working folder that are not UTF-8 (any bytes are valid in
// Linux file names) still reach the first instance, with U+FFFD in place of
// the bad bytes.
TEST(SingleInstanceHandover, TextsThatAreNotUtf8ReachTheFirstInstance) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = SingleInstance::acquire(kId, {{}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, SingleInstance::Outcome::First);
  SingleInstance& owner = *first->second;
  std::optional<Handover> got;
  std::thread reader([&] {
    if (peer_waiting(owner)) got = owner.read_handover();
  });
  auto second = SingleInstance::acquire(kId, {{"caf\xe9.txt", "ok"}, "/home/u/\xff\xfe"});
  reader.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"caf\xEF\xBF\xBD.txt", "ok"}));
  EXPECT_EQ(got->cwd, "/home/u/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The second launch's startup identity travels with its hand-over; one that
// could not serve as a startup id (control characters, spaces, too long)
// arrives as none, from the launcher as from a peer writing its own message.
TEST(SingleInstanceHandover, TheStartupIdentityTravelsWhenItIsValid) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = SingleInstance::acquire(kId, {{}, "/"});
  ASSERT_TRUE(first) << first.error();
  SingleInstance& owner = *first->second;
  struct Case {
    std::string sent, arrives;
  } cases[] = {
      {"launcher-4242-host-quarn-0_TIME123456", "launcher-4242-host-quarn-0_TIME123456"},
      {"wayland:token/+=", "wayland:token/+="},
      {"", ""},
      {"two words", ""},
      {"esc\x1b[31m", ""},
      {std::string("bell\a", 5), ""},
      {std::string(513, 'x'), ""},
      {std::string(512, 'x'), std::string(512, 'x')},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    std::optional<Handover> got;
    std::thread reader([&] {
      if (peer_waiting(owner)) got = owner.read_handover();
    });
    auto second = SingleInstance::acquire(kId, {{"a"}, "/", c.sent});
    reader.join();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(got) << c.sent;
    EXPECT_EQ(got->activation, c.arrives) << c.sent;
  }
}

// The launcher's variables are read once and leave the environment, so that
// no child process replays them; the X11 one wins when both are set.
TEST(LaunchActivation, IsTakenOutOfTheEnvironment) {
  ScopedEnv x11("DESKTOP_STARTUP_ID", "launcher-1_TIME99");
  ScopedEnv wayland("XDG_ACTIVATION_TOKEN", "wl-token");
  auto got = take_launch_activation();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "launcher-1_TIME99");
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
  EXPECT_FALSE(take_launch_activation());

  ScopedEnv only_wayland("XDG_ACTIVATION_TOKEN", "wl-token");
  got = take_launch_activation();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "wl-token");

  ScopedEnv bad("DESKTOP_STARTUP_ID", "has space");
  EXPECT_FALSE(take_launch_activation());
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr) << "cleared even when unusable";
}

// A peer that sends a byte now and then never lets a single read wait long;
// the hand-over still ends at its one deadline while the peer goes on.
TEST(SingleInstanceHandover, TricklingPeerIsDroppedAtTheDeadline) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = SingleInstance::acquire(kId, {{}, "/"});
  ASSERT_TRUE(first) << first.error();
  SingleInstance& owner = *first->second;

  std::atomic<bool> stop{false}, trickling{true};
  std::thread peer([&] {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (runtime / (std::string(kId) + ".sock")).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)!::send(c, "{\"args\":[", 9, MSG_NOSIGNAL);
      // At most 20 s, a byte every 20 ms, until the test says stop.
      poll_until([&] { return stop.load() || ::send(c, " ", 1, MSG_NOSIGNAL) != 1; }, 20s, 20ms);
    }
    trickling = false;
    ::close(c);
  });
  ASSERT_TRUE(peer_waiting(owner));
  auto got = owner.read_handover(300ms);
  bool still_trickling = trickling.load();
  stop = true;
  peer.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(still_trickling) << "the read ended only when the peer stopped";
}

}  // namespace
}  // namespace quarn::shell
