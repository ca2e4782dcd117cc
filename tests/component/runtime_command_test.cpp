// The command scripts and the install flow with real shells, real processes
// and a real read-only volume.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "support/support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// "sh" fills $0, so args become $1 onward. A process that cannot start fails the test and yields
// empty output.
CommandOutput sh(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto got = run_captured(argv);
  EXPECT_TRUE(got) << got.error();
  return got ? *got : CommandOutput{};
}

// ---- run_captured ----------------------------------------------------------------

TEST(RunCaptured, StatusAndBothStreams) {
  // The exit status and each stream are captured separately.
  auto got = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "out");
  EXPECT_EQ(got.err, "err");

  // Standard input is the null device: a reader sees its end at once.
  got = sh("cat; echo done");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "done\n");

  // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
  got = sh("kill -9 $$");
  EXPECT_EQ(got.status, 128 + 9);
}

TEST(RunCaptured, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe holds on each stream at once.
  auto got = sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, std::string(300000, 'o'));
  EXPECT_EQ(got.err, std::string(300000, 'e'));
}

TEST(RunCaptured, ProgramThatCannotStart) {
  TempDir t;
  // An exec failure comes back as a failed result with the OS text, not as an exit status.
  auto missing = run_captured({(t / "no-such-program").native()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  write_file(t / "not-executable", "#!/bin/sh\n");
  // Readable and writable, but no execute bit for anyone.
  fs::permissions(t / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  if (::geteuid() != 0) {
    auto denied = run_captured({(t / "not-executable").native()});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied");
  }
}

// ---- quoting and the scripts, through a real shell -------------------------------

TEST(ShQuote, ShellReadsBackTheExactText) {
  // Quotes, expansions, backslashes, tabs and line breaks, glob characters, non-ASCII, a leading
  // dash and a command separator; each must come back byte for byte.
  const std::string texts[] = {
      "",         "plain",      "two words", "O'Brien", "''",           "'a' 'b'",
      "$HOME",    "`id`",       "\"dq\"",    "back\\slash\\", "tab\there",  "line\nbreak",
      "*?[a]~",   "Ünïcødé/日本語", "-n",        "; rm -rf x",   "\\'\\\"",
  };
  for (const auto& text : texts) {
    // Printing with the '%s' format interprets nothing in the argument, so any difference comes
    // from the quoting.
    auto got = sh("printf '%s' " + sh_quote(text));
    EXPECT_EQ(got.status, 0) << text;
    EXPECT_EQ(got.out, text) << text;
  }
}

// A runtime whose "node" reports what it was run with.
fs::path fake_runtime(const fs::path& at) {
  fs::path runtime = at / "Quarn.app/Contents/Resources/runtime";
  // Prints the value of QUARN_STABLE_BIN, then each argument on its own line, so the test sees
  // both the environment and argv.
  write_file(runtime / "node",
             "#!/bin/sh\nprintf '%s\\n' \"STABLE=$QUARN_STABLE_BIN\" \"$@\"\n");
  fs::permissions(runtime / "node", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  // The cli.mjs path is expected as node's first argument in the scripts' output below.
  write_file(runtime / "quarn/cli.mjs", "// daemon\n");
  write_file(runtime / "BUILD", "test\n");
  return runtime;
}

TEST(WriteBin, ScriptsRunTheRuntimeWithTheStablePath) {
  TempDir t;
  // Apostrophes, double quotes, $x and a space in the home path test the quoting of the generated
  // scripts.
  fs::path home = t / "O'Brien's \"home\" $x/.quarn";
  fs::path runtime = fake_runtime(t / "Apps dir");
  auto stable = write_bin(home, runtime);
  ASSERT_TRUE(stable) << stable.error();

  // Both scripts report home/bin/quarn as the stable path, corvel included.
  for (const char* name : {"quarn", "corvel"}) {
    // An argument with a space, one with an apostrophe and an empty one; the empty one shows as a
    // blank line.
    auto got = run_captured({(home / "bin" / name).native(), "status", "two words", "it's", ""});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 0) << got->err;
    EXPECT_EQ(got->out, "STABLE=" + (home / "bin/quarn").native() + "\n" +
                            (runtime / "quarn/cli.mjs").native() + "\nstatus\ntwo words\nit's\n\n")
        << name;
  }
}

TEST(RepointLegacyBin, RewrittenScriptRunsTheCurrentRuntime) {
  TempDir t;
  fs::path old_home = t / ".corvel";
  // A legacy script aimed at a node that no longer exists.
  write_file(old_home / "bin/corvel",
             "#!/bin/sh\n# Written by Corvel.app: runs the app's Corvel.\nexec /gone/node \"$@\"\n");
  fs::path runtime = fake_runtime(t / "Applications");
  auto got = repoint_legacy_bin(old_home, t / ".quarn", runtime);
  ASSERT_TRUE(got) << got.error();
  // true means the legacy script was rewritten.
  EXPECT_TRUE(*got);
  auto ran = run_captured({(old_home / "bin/corvel").native(), "x"});
  ASSERT_TRUE(ran) << ran.error();
  // Here the stable path is the legacy script's own path, not one in the new home.
  EXPECT_EQ(ran->out, "STABLE=" + (old_home / "bin/corvel").native() + "\n" +
                          (runtime / "quarn/cli.mjs").native() + "\nx\n");
}

TEST(WriteScript, ConcurrentWritersInOtherProcessesNeverLeaveAPartialScript) {
  TempDir t;
  const std::string a = "#!/bin/sh\n" + std::string(20000, 'a') + "\n";
  const std::string b = "#!/bin/sh\n" + std::string(30000, 'b') + "\n";
  // Written once before the forks, so no read can find the file missing.
  ASSERT_TRUE(write_script(t.path(), "quarn", a));
  std::vector<pid_t> writers;
  for (const std::string* text : {&a, &b}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit skips the exit handlers and destructors of the copied test process.
      for (int i = 0; i < 300; ++i) {
        if (!write_script(t.path(), "quarn", *text)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  // Read while both write; every read must see one whole script.
  int reads = 0, torn = 0;
  std::vector<int> statuses;
  // One 30 s deadline shared by both writers.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Writers are reaped in turn while reading on every pass; the loop for the second writer keeps
  // reading until it exits too.
  for (pid_t pid : writers) {
    while (std::chrono::steady_clock::now() < deadline) {
      std::string seen = read_file(t / "quarn");
      ++reads;
      if (seen != a && seen != b) ++torn;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        break;
      }
    }
  }
  // Fewer than two statuses means the deadline passed with a writer still running.
  ASSERT_EQ(statuses.size(), 2u) << "writers did not finish in time";
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
}

// ---- is_translocated on a read-only volume --------------------------------------

TEST(IsTranslocated, ReadOnlyVolume) {
  TempDir t;
  fs::path mnt = t / "volume";
  fs::create_directories(mnt);
  // In a child with a mount namespace of its own, so nothing stays mounted.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 77 marks an environment that refuses namespaces or mounts, and the parent then skips.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Making the tree private stops the tmpfs mount from propagating back to the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(77);
    std::error_code ec;
    fs::create_directories(mnt / "Quarn.app/Contents", ec);
    if (ec) ::_exit(10);
    // A writable volume must not count as translocated.
    if (is_translocated(mnt / "Quarn.app")) ::_exit(11);  // still writable
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(77);
    if (!is_translocated(mnt / "Quarn.app")) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting is not permitted here";
  // Each other exit code names the step that failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: set-up, 11: writable counted, 12: read-only missed";
}

// ---- the system-wide link ------------------------------------------------------

TEST(InstallCommandPkexec, ShellCommandMakesAndReplacesTheLink) {
  TempDir t;
  fs::path local_bin = t / "system/bin";
  auto command_for = [&](const fs::path& stable) {
    // Element 3 of the pkexec argv is the shell command itself. Every /usr/local/bin in it is
    // swapped for a test folder, so it runs without privileges.
    std::string cmd = install_command_pkexec(stable)[3];
    // The same command aimed at a folder of the test's own.
    const std::string from = "/usr/local/bin";
    for (size_t at = 0; (at = cmd.find(from, at)) != std::string::npos;) {
      cmd.replace(at, from.size(), local_bin.native());
      // Skips past the inserted path so the scan never rescans the replacement.
      at += local_bin.native().size();
    }
    return cmd;
  };
  fs::path first = t / "O'Brien/.quarn/bin/quarn";
  auto got = sh(command_for(first));
  EXPECT_EQ(got.status, 0) << got.err;
  // The link holds the exact target path, which does not need to exist.
  EXPECT_EQ(fs::read_symlink(local_bin / "quarn"), first);

  // Run again over a link that points at a directory: the link itself is
  // replaced, nothing is made inside that directory.
  fs::create_directories(t / "a-dir");
  fs::remove(local_bin / "quarn");
  // A link to a directory, where a plain ln would put the new link inside that directory.
  fs::create_directory_symlink(t / "a-dir", local_bin / "quarn");
  fs::path second = t / "home2/.quarn/bin/quarn";
  got = sh(command_for(second));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(fs::read_symlink(local_bin / "quarn"), second);
  EXPECT_TRUE(fs::is_empty(t / "a-dir"));
}

// ---- the install flow ----------------------------------------------------------

struct Posted {
  std::string title, body;
  bool operator==(const Posted&) const = default;
};

// Collects posted notifications under a mutex, since posting may happen on another thread.
class Recorder {
 public:
  PostNotification post() {
    // The callback captures this, so the Recorder must outlive every call.
    return [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mutex_);
      posted_.push_back({title, body});
    };
  }
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
};

TEST(InstallCommand, Outcomes) {
  const std::string cannot = "Couldn't install the quarn command";
  struct Case {
    const char* name;
    Result<CommandOutput> outcome;
    std::vector<Posted> want;
  } cases[] = {
      {"success", CommandOutput{0, "", ""},
       {{"The quarn command is installed", "Open a new terminal and run quarn."}}},
      {"success with chatter", CommandOutput{0, "x", "warning\n"},
       {{"The quarn command is installed", "Open a new terminal and run quarn."}}},
      {"prompt dismissed",
       CommandOutput{126, "", "Error executing command as another user: Request dismissed\n"},
       {}},
      {"not authorised",
       CommandOutput{127, "", "  Error executing command as another user: Not authorized\n\n"},
       {{cannot, "Error executing command as another user: Not authorized"}}},
      {"command failed",
       CommandOutput{1, "", "ln: failed to create symbolic link '/usr/local/bin/quarn': "
                            "Read-only file system\n"},
       {{cannot,
         "ln: failed to create symbolic link '/usr/local/bin/quarn': Read-only file system"}}},
      {"invalid UTF-8 replaced",
       CommandOutput{1, "", "bad \xff\xfe then \xE2\x82 cut \xF0\x9F\x98\x80 ok\n"},
       {{cannot, "bad \uFFFD\uFFFD then \uFFFD cut \U0001F600 ok"}}},
      {"killed, nothing said", CommandOutput{137, "", ""}, {{cannot, ""}}},
      {"cannot start", fail("No such file or directory"), {{cannot, "No such file or directory"}}},
  };
  const std::vector<std::string> argv = install_command_pkexec("/h/.quarn/bin/quarn");
  for (const auto& c : cases) {
    Recorder rec;
    std::vector<std::vector<std::string>> ran;
    install_command(
        argv,
        [&](const std::vector<std::string>& a) {
          ran.push_back(a);
          return c.outcome;
        },
        rec.post());
    // The runner gets the argv unchanged and is called exactly once.
    EXPECT_EQ(ran, std::vector<std::vector<std::string>>{argv}) << c.name;
    EXPECT_EQ(rec.posted(), c.want) << c.name;
  }
}

TEST(InstallCommand, MenuActionWithoutInstalledCommand) {
  // INSTALLED is shared by the whole process; resetting it leaves nothing installed.
  INSTALLED.reset_for_tests();
  Recorder rec;
  bool ran = false;
  start_install_command(
      [&](const std::vector<std::string>&) -> Result<CommandOutput> {
        ran = true;
        return CommandOutput{0, "", ""};
      },
      rec.post());
  // With nothing installed the runner is never called; one notification says why.
  EXPECT_FALSE(ran);
  EXPECT_EQ(rec.posted(), (std::vector<Posted>{
                              {"Couldn't install the quarn command",
                               "This copy of Quarn has no bundled command. Move Quarn to "
                               "Applications and open it again."}}));
}

TEST(InstallCommand, MenuActionRunsOnAThreadOfItsOwn) {
  INSTALLED.reset_for_tests();
  // The second member is the stable path that ends up in the pkexec argv.
  ASSERT_TRUE(INSTALLED.set({"/r", "/home/ann/.quarn/bin/quarn", "b"}));
  // Shared pointers captured by value keep the recorder and the results alive in the thread's
  // copies, however long that thread runs.
  auto rec = std::make_shared<Recorder>();
  auto seen = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  const auto caller = std::this_thread::get_id();
  auto other_thread = std::make_shared<std::atomic<bool>>(false);
  start_install_command(
      [seen, caller, other_thread](const std::vector<std::string>& argv) -> Result<CommandOutput> {
        *other_thread = std::this_thread::get_id() != caller;
        std::lock_guard lock(seen->first);
        seen->second = argv;
        return CommandOutput{0, "", ""};
      },
      [rec](const std::string& title, const std::string& body) { rec->post()(title, body); });
  // A notification is posted only after the runner returns, so once one is seen, other_thread and
  // seen are set.
  ASSERT_TRUE(testing::poll_until([&] { return !rec->posted().empty(); }, 5s));
  EXPECT_TRUE(*other_thread);
  {
    std::lock_guard lock(seen->first);
    EXPECT_EQ(seen->second, install_command_pkexec("/home/ann/.quarn/bin/quarn"));
  }
  EXPECT_EQ(rec->posted(), (std::vector<Posted>{{"The quarn command is installed",
                                                  "Open a new terminal and run quarn."}}));
  // Cleared so later tests do not see this installation.
  INSTALLED.reset_for_tests();
}

}  // namespace
}  // namespace quarn
