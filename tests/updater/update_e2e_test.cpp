// A running Quarn updates itself, end to end: the built Quarn.app (version N)
// is copied into the Applications folder of a fresh user home and launched
// on a (virtual) display with its reference daemon; a release of N+1 (the
// same bundle with quarn-desktop-next, the program built one patch version
// on, and a runtime of another build) is made by scripts/release.sh, signed
// with this build's key and served over HTTPS on 127.0.0.1. With automatic
// installs allowed for that feed, N finds the release, installs it and
// restarts into it in the same process, and N+1 takes over N's daemon; N's
// agent, a child of the process that ends with N's daemon, is reaped under
// N+1. A release whose program ends at once is replaced by N again.
//
// The program trusts only the system's certificate store. It is run in a
// mount namespace of its own, where the store's file (the CA bundle libcurl
// was built to read) is a copy that also holds the test authority; nothing
// in the program knows of the test.
//
// Runs under a virtual display and a private session bus (scripts/test.sh:
// xvfb-run + dbus-run-session); a fake notification service records what the
// application posts.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support/desktop_bus.hpp"
#include "e2e_support/bundle_support.hpp"
#include "e2e_support/user_session.hpp"
#include "daemon/lock.hpp"
#include "daemon/rpc.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "updater/rollback.hpp"
#include "updater_fixture.hpp"


namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kVersion = QUARN_VERSION;            // this build, N
constexpr const char* kNextVersion = QUARN_NEXT_VERSION;   // quarn-desktop-next, N+1
const std::string kNextBuild = std::string(kNextVersion) + "+test";

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The value of a <string> after <key>`key`</key> in an Info.plist.
std::string plist_string(const fs::path& plist, const std::string& key) {
  std::string text = read_file(plist);
  auto k = text.find("<key>" + key + "</key>");
  if (k == std::string::npos) return {};
  auto open = text.find("<string>", k);
  auto close = text.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  open += 8;
  return text.substr(open, close - open);
}

// Device and inode of what `path` names (following links), if anything.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The children of `parent` with their states ('Z': ended, not yet reaped).
std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    if (std::atoi(stat.c_str() + close + 4) == parent) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

std::string children_text(pid_t parent) {
  std::string out;
  for (auto [pid, state] : children_of(parent)) out += " " + std::to_string(pid) + ":" + state;
  return out.empty() ? " none" : out;
}

// Runs a program to its end, true when it succeeded.
bool ran(const std::vector<std::string>& argv) {
  auto r = updater_test::run(argv);
  return r.code == 0;
}

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) { return ran({"/usr/bin/cmp", "-s", a.string(), b.string()}); }

// A process started in a mount namespace of its own in which `system_store`
// (a file) shows the content of `store`. The process is a child of this
// one and keeps its pid across an exec; it leads a process group of its own.
class NamespacedChild {
 public:
  NamespacedChild() = default;
  NamespacedChild(const NamespacedChild&) = delete;
  NamespacedChild& operator=(const NamespacedChild&) = delete;
  ~NamespacedChild() { stop(); }

  // Forks, enters the namespace, mounts, then runs `program` with exactly
  // `env`, its output appended to `log`. The error text when any step failed.
  std::optional<std::string> start(const fs::path& program, const std::vector<std::string>& env,
                                   const fs::path& store, const fs::path& system_store, const fs::path& log) {
    // Everything the child touches is made before the fork: after it, only
    // system calls.
    std::string prog = program.string(), from = store.string(), onto = system_store.string();
    std::vector<std::string> env_copy = env;
    std::vector<char*> argv{prog.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (out < 0 || in < 0 || ::pipe2(report, O_CLOEXEC) != 0) return "cannot open the log, /dev/null or a pipe";

    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
      auto fail = [&](int step) {
        int e[2] = {step, errno};
        (void)!::write(report[1], e, sizeof e);
        ::_exit(127);
      };
      if (::setpgid(0, 0) != 0) fail(1);
      if (::unshare(CLONE_NEWNS) != 0) fail(2);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(3);
      if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(4);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(5);
      ::execve(prog.c_str(), argv.data(), envp.data());
      fail(6);
    }
    ::close(report[1]);
    ::close(out);
    ::close(in);
    int e[2] = {0, 0};
    ssize_t n;
    do n = ::read(report[0], e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      static const char* steps[] = {"", "setpgid", "unshare(CLONE_NEWNS)", "making / private", "the bind mount",
                                    "dup2", "execve"};
      return std::string(steps[e[0] % 7]) + ": " + std::strerror(e[1]);
    }
    pid_ = pid;
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

  // Whether the process still runs (it neither ended nor was reaped).
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = status;
      pid_ = -1;
      return false;
    }
    return r == 0;
  }
  // The wait status once it ended.
  std::optional<int> ended() const { return ended_; }

  // Kills the process and its group and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = status;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

// A fresh user home with Quarn N in ~/Applications, the feed server, the
// desktop's notification service, and Quarn run in a mount namespace that
// trusts the feed's test authority. Every process started is ended at the
// end, even on failure. Its pieces serve other update cases as well: a
// release of any program (make_next_release), the notifications posted
// (posted_titled), whether the process runs the program now at the bundle's
// path (runs_bundle_program) and the application's output (log).
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    built_ = build_dir() / "Quarn.app";
    auto build = bundled_build(built_ / "Contents/Resources/runtime");
    if (!build) GTEST_SKIP() << "the bundle at " << built_ << " has no agent or no daemon yet";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    build_ = *build;
    desktop_.emplace();
    if (!desktop_->ok()) GTEST_SKIP() << "no session bus";

    fs::create_directories(apps_);
    ASSERT_TRUE(ran({"/bin/cp", "-a", built_.string(), app_.string()}));

    // The store libcurl reads by default, and a copy of it that also holds
    // the feed's authority.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    ASSERT_TRUE(curl && curl->cainfo) << "libcurl has no default CA bundle";
    system_store_ = curl->cainfo;
    ASSERT_TRUE(fs::is_regular_file(system_store_)) << system_store_;
    write_file(store_, read_file(system_store_) + "\n" + read_file(updater_test::Feed::get().ca()));
  }

  void TearDown() override {
    app_process_.stop();
    stop_daemons(home(), {});
    // The agents and session holders of both versions run from this test's
    // folder and outlive the daemon.
    end_processes_on(tmp_.path());
    desktop_.reset();
  }

  fs::path home() const { return user_ / ".quarn"; }
  fs::path program() const { return app_ / "Contents/MacOS/quarn-desktop"; }
  fs::path runtime() const { return app_ / "Contents/Resources/runtime"; }

  // A release of version N+1 named `name` on the feed: a copy of the built
  // bundle whose program is `program`, its Info.plist at N+1 and its runtime
  // of build "N+1+test", signed with this build's key. Returns the feed's
  // address.
  std::string make_next_release(const fs::path& program, const std::string& name) {
    fs::path bundle = tmp_ / "releases" / name / "Quarn.app";
    fs::create_directories(bundle.parent_path());
    EXPECT_TRUE(ran({"/bin/cp", "-a", built_.string(), bundle.string()}));
    fs::path exe = bundle / "Contents/MacOS/quarn-desktop";
    fs::remove(exe);
    fs::copy_file(program, exe);
    fs::permissions(exe, fs::perms(0755), fs::perm_options::replace);
    fs::path plist = bundle / "Contents/Info.plist";
    std::string text = read_file(plist);
    const std::string from = "<string>" + std::string(kVersion) + "</string>";
    const std::string to = "<string>" + std::string(kNextVersion) + "</string>";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    fs::remove(plist);
    write_file(plist, text);
    EXPECT_EQ(plist_string(plist, "CFBundleShortVersionString"), kNextVersion);
    fs::path build = bundle / "Contents/Resources/runtime/BUILD";
    fs::remove(build);
    write_file(build, kNextBuild + "\n");
    return updater_test::make_release(bundle, name, fs::path(QUARN_SIGNING_SECRET));
  }

  // Starts Quarn N from ~/Applications with automatic installs from `feed`.
  void launch(const std::string& feed) {
    auto env = session_.inherited_env({"QUARN_HOME"},
                                      {{"QUARN_UPDATE_AUTOINSTALL", "1"}, {"QUARN_UPDATE_FEED", feed}});
    auto failed = app_process_.start(program(), env, store_, system_store_, log_);
    ASSERT_FALSE(failed) << *failed;
  }

  // The application's output so far, for failure messages.
  std::string log() const { return "\n--- quarn-desktop output ---\n" + read_file(log_); }

  // Whether the application process runs the program now in the bundle.
  bool runs_bundle_program() {
    if (!app_process_.alive()) return false;
    auto image = file_id("/proc/" + std::to_string(app_process_.pid()) + "/exe");
    return image && image == file_id(program());
  }

  std::vector<std::string> beside_bundle() const { return updater_test::names_in(apps_); }

  // The processes running the program now at the bundle's path.
  std::vector<pid_t> running_bundle_program() const {
    std::vector<pid_t> out;
    auto want = file_id(program());
    if (!want) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (file_id(e.path() / "exe") == want) out.push_back(std::stoi(name));
    }
    return out;
  }

  // How many notifications titled `title` the application posted.
  std::size_t posted_titled(const std::string& title) {
    std::size_t n = 0;
    for (const auto& p : desktop_->posted()) n += p.summary == title;
    return n;
  }

  TempDir tmp_;
  fs::path user_ = tmp_ / "u";
  UserFolders session_{tmp_.path(), user_, {"config/autostart"}};
  fs::path apps_ = user_ / "Applications";
  fs::path app_ = apps_ / "Quarn.app";
  fs::path built_;
  std::string build_;
  fs::path store_ = tmp_ / "ca-certificates.crt";
  fs::path system_store_;
  fs::path log_ = tmp_ / "quarn-desktop.log";
  std::optional<Desktop> desktop_;
  NamespacedChild app_process_;
};

TEST_F(UpdateE2E, RunningQuarnInstallsTheNextReleaseRestartsIntoItAndItsDaemonTakesOver) {
  const fs::path next = QUARN_DESKTOP_NEXT;
  auto t_release = Clock::now();
  std::string feed = make_next_release(next, "next");
  std::printf("release made in %lld ms\n", ms_since(t_release));
  ASSERT_FALSE(HasFailure());

  auto t0 = Clock::now();
  launch(feed);
  const pid_t pid = app_process_.pid();

  // N and a daemon of N's build.
  std::optional<PingInfo> first;
  ASSERT_TRUE(poll_until([&] {
    first = ping_in(home());
    return first && first->port && first->pid && first->build == build_;
  }, 60s)) << "no daemon of " << build_ << log();
  auto t_daemon = ms_since(t0);
  // N's own children (the agent that hosts its daemon): they end with N's
  // daemon, after the restart.
  auto children_of_n = children_of(pid);
  EXPECT_FALSE(children_of_n.empty()) << "N started no agent";

  // The bundle at the path becomes N+1.
  ASSERT_TRUE(poll_until([&] {
    return plist_string(app_ / "Contents/Info.plist", "CFBundleShortVersionString") == kNextVersion;
  }, 150s, 100ms)) << "the bundle was not replaced" << log();
  auto t_bundle = ms_since(t0);

  // The same process runs N+1 (the program at the bundle's path).
  ASSERT_TRUE(poll_until([&] { return runs_bundle_program(); }, 60s, 50ms))
      << "the application did not restart into N+1"
      << (app_process_.ended() ? " (it ended, status " + std::to_string(*app_process_.ended()) + ")" : "") << log();
  EXPECT_EQ(app_process_.pid(), pid);
  auto t_restart = ms_since(t0);

  // N+1's daemon holds the home's lock; N's daemon is gone.
  std::optional<PingInfo> now;
  ASSERT_TRUE(poll_until([&] {
    now = ping_in(home());
    return now && now->port && now->pid && now->build == kNextBuild && home_lock_pid(home()) == now->pid;
  }, 90s, 100ms)) << "no daemon of " << kNextBuild << " holds the home" << log();
  auto t_takeover = ms_since(t0);
  EXPECT_NE(now->pid, first->pid);
  EXPECT_TRUE(same_bytes(program(), next)) << program() << " is not quarn-desktop-next";
  EXPECT_EQ(read_file(runtime() / "BUILD"), kNextBuild + "\n");
  EXPECT_TRUE(poll_until([&] { return !sys::process_exists(*first->pid); }, 10s));

  // Nothing of the update stays beside the bundle.
  EXPECT_TRUE(poll_until([&] { return beside_bundle() == std::vector<std::string>{"Quarn.app"}; }, 60s))
      << ::testing::PrintToString(beside_bundle());

  // N's children ended with N's daemon and were reaped under N+1: none is
  // left defunct.
  EXPECT_TRUE(poll_until([&] {
    for (auto [child, state] : children_of_n)
      if (fs::exists("/proc/" + std::to_string(child))) return false;
    for (auto [child, state] : children_of(pid))
      if (state == 'Z') return false;
    return true;
  }, 60s)) << "children of N before the update:" << [&] {
    std::string t;
    for (auto [child, state] : children_of_n) t += " " + std::to_string(child);
    return t;
  }() << "; children now:" << children_text(pid);

  // N+1 keeps running.
  EXPECT_TRUE(runs_bundle_program()) << log();
  EXPECT_EQ(posted_titled("Couldn't update Quarn"), 0u);

  std::printf("from launch: daemon of N %lld ms; bundle at N+1 %lld ms; process on N+1 %lld ms; "
              "daemon of N+1 %lld ms; no leftovers %lld ms\n",
              static_cast<long long>(t_daemon), static_cast<long long>(t_bundle),
              static_cast<long long>(t_restart), static_cast<long long>(t_takeover), ms_since(t0));
}

// A release whose program ends at once: the previous version comes back in
// its place, in the process of the watcher the install started, says that
// the update failed, and keeps its daemon.
TEST_F(UpdateE2E, ReleaseThatDoesNotComeUpIsReplacedByThePreviousVersion) {
  const fs::path broken = tmp_ / "exits-at-once";
  write_file(broken, "#!/bin/sh\nexit 1\n");
  fs::permissions(broken, fs::perms(0755), fs::perm_options::replace);
  std::string feed = make_next_release(broken, "broken");
  ASSERT_FALSE(HasFailure());

  auto t0 = Clock::now();
  launch(feed);
  std::optional<PingInfo> first;
  ASSERT_TRUE(poll_until([&] {
    first = ping_in(home());
    return first && first->port && first->pid && first->build == build_;
  }, 60s)) << "no daemon of " << build_ << log();

  // The process restarts into the release, which ends.
  ASSERT_TRUE(poll_until([&] { return !app_process_.alive(); }, 150s, 100ms))
      << "the application did not restart into the release" << log();
  auto t_ended = ms_since(t0);

  // N is back at the bundle's path and runs (in another process: the
  // watcher's), and says so.
  std::vector<pid_t> back;
  ASSERT_TRUE(poll_until([&] {
    back = running_bundle_program();
    return back.size() == 1 && same_bytes(program(), built_ / "Contents/MacOS/quarn-desktop");
  }, 60s, 100ms)) << "the previous version did not come back" << log();
  auto t_back = ms_since(t0);
  EXPECT_EQ(plist_string(app_ / "Contents/Info.plist", "CFBundleShortVersionString"), kVersion);
  EXPECT_EQ(read_file(runtime() / "BUILD"), build_ + "\n");
  ASSERT_TRUE(poll_until([&] { return posted_titled("Couldn't update Quarn") == 1; }, 30s)) << log();
  for (const auto& p : desktop_->posted()) {
    if (p.summary == "Couldn't update Quarn") {
      // The service reads markup, so the body arrives escaped.
      gchar* escaped = g_markup_escape_text(updater::failed_update_body(kNextVersion, kVersion).c_str(), -1);
      EXPECT_EQ(p.body, escaped);
      g_free(escaped);
    }
  }

  // Its daemon still holds the home; nothing of the update stays beside the
  // bundle.
  auto now = ping_in(home());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->build, build_);
  EXPECT_EQ(home_lock_pid(home()), now->pid);
  EXPECT_TRUE(poll_until([&] { return beside_bundle() == std::vector<std::string>{"Quarn.app"}; }, 60s))
      << ::testing::PrintToString(beside_bundle());

  std::printf("from launch: the release's process ended %lld ms; N back %lld ms\n",
              static_cast<long long>(t_ended), static_cast<long long>(t_back));
}

// The administrator step's own half, with the real program: the placed
// bundle's quarn-desktop in its install mode, run as root (as pkexec runs
// it), over a bundle of root's in a folder of the user's (uid 65534), from an
// archive in a folder of the user's. It installs only a release it has
// verified itself, only over the bundle it lies in, and leaves nothing of
// the new bundle to the user.
TEST_F(UpdateE2E, TheBundlesInstallModeInstallsOnlyWhatItVerifiedAsRoot) {
  constexpr uid_t kUser = 65534;
  make_next_release(QUARN_DESKTOP_NEXT, "admin");
  ASSERT_FALSE(HasFailure());
  fs::path published;
  for (const auto& e : fs::directory_iterator(updater_test::Feed::get().www() / "admin")) {
    if (e.path().extension() == ".gz") published = e.path();
  }
  ASSERT_FALSE(published.empty());
  fs::path staging = tmp_ / "staging";
  fs::create_directories(staging);
  fs::path archive = staging / "Quarn.tar.gz";
  fs::copy_file(published, archive);
  fs::copy_file(published.string() + ".minisig", archive.string() + ".minisig");
  ASSERT_TRUE(ran({"/bin/chown", "-R", "65534:65534", staging.string()}));
  ASSERT_EQ(::chown(apps_.c_str(), kUser, kUser), 0);
  ASSERT_TRUE(ran({"/bin/chown", "-R", "0:0", app_.string()}));
  auto before = updater_test::snapshot(app_);

  auto install_mode = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {program().string(), "--install-update"});
    return updater_test::run(args);
  };
  struct Refusal {
    std::string what;
    std::vector<std::string> args;
    std::string text;
  };
  fs::path other = tmp_ / "elsewhere" / "Quarn.app";
  ASSERT_TRUE(ran({"/bin/mkdir", "-p", other.parent_path().string()}));
  ASSERT_TRUE(ran({"/bin/cp", "-a", app_.string(), other.string()}));
  fs::path tampered = staging / "tampered.tar.gz";
  {
    std::string bytes = read_file(archive);
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(tampered, bytes);
    fs::copy_file(archive.string() + ".minisig", tampered.string() + ".minisig");
  }
  std::vector<Refusal> refusals = {
      {"another bundle", {archive.string(), other.string()},
       "The administrator step replaces only the bundle it runs from"},
      {"a third argument", {archive.string(), app_.string(), "/bin/sh"},
       "The install mode takes an archive and a bundle"},
      {"a tampered archive", {tampered.string(), app_.string()}, "The signature verification failed"},
  };
  for (const auto& r : refusals) {
    auto got = install_mode(r.args);
    EXPECT_EQ(got.code, 1) << r.what;
    EXPECT_EQ(got.out, r.text + "\n") << r.what;
    EXPECT_EQ(updater_test::snapshot(app_), before) << r.what;
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Quarn.app"}) << r.what;
  }

  auto got = install_mode({archive.string(), app_.string()});
  ASSERT_EQ(got.code, 0) << got.out;
  EXPECT_EQ(plist_string(app_ / "Contents/Info.plist", "CFBundleShortVersionString"), kNextVersion);
  EXPECT_TRUE(same_bytes(program(), QUARN_DESKTOP_NEXT));
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Quarn.app"});
  std::vector<std::string> not_roots;
  for (auto it = fs::recursive_directory_iterator(app_); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_uid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & 022))) not_roots.push_back(it->path().string());
  }
  EXPECT_EQ(not_roots, std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn::testing
