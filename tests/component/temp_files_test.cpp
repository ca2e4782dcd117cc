// Files written by a rename from a temporary file, and the private folders,
// against someone who planted links beforehand: at the names the program
// once used for its temporary files (".<name>.tmp-<pid>" and the like), or
// in place of a folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <set>

#include "daemon/launch.hpp"
#include "desktop/desktop_entry.hpp"
#include "runtime/scripts.hpp"
#include "shell/autostart.hpp"
#include "support/support.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/files.hpp"
#include "sys/system.hpp"
#include "updater/count.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using quarn::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string pid() { return std::to_string(::getpid()); }

// The names a temporary file of `name` once had in its folder.
std::vector<std::string> old_temp_names(const std::string& name) {
  return {"." + name + ".tmp-" + pid(),  // sys, desktop entry, scripts, adopt_fs
          name + "." + pid() + ".tmp",   // autostart
          "." + name + "." + pid() + ".0", "." + name + "." + pid() + ".1"};  // install id
}

// Every writer that replaces a file by a rename, with where its file lands.
struct Writer {
  const char* what;
  std::function<fs::path(const fs::path& root)> target;  // also makes its folder
  std::function<Status(const fs::path& root)> write;
  std::string expect_start;  // what the new file begins with
  unsigned mode;
};

std::vector<Writer> writers() {
  return {
      {"write_file_atomic",
       [](const fs::path& r) { return r / "f.txt"; },
       [](const fs::path& r) { return sys::write_file_atomic(r, "f.txt", "new text", 0640); }, "new text", 0640},
      {"adopt replace_whole (config.toml)",
       [](const fs::path& r) {
         write_file(r / "config.toml", "old");
         ::chmod((r / "config.toml").c_str(), 0604);
         return r / "config.toml";
       },
       [](const fs::path& r) { return sys::replace_whole(r / "config.toml", "rewritten"); }, "rewritten", 0604},
      {"desktop entry",
       [](const fs::path& r) {
         fs::create_directories(r / "applications");
         return r / "applications" / "dev.quarn.desktop.desktop";
       },
       [](const fs::path& r) {
         return desktop_entry::write(r, "Quarn", "dev.quarn.desktop", "/opt/Quarn.app/Contents/MacOS/quarn-desktop",
                                     {});
       },
       "[Desktop Entry]", 0644},
      {"desktop entry icon",
       [](const fs::path& r) {
         fs::create_directories(r / "icons/hicolor/32x32/apps");
         return r / "icons/hicolor/32x32/apps/dev.quarn.desktop.png";
       },
       [](const fs::path& r) {
         return desktop_entry::write(r, "Quarn", "dev.quarn.desktop", "/opt/Quarn.app/Contents/MacOS/quarn-desktop",
                                     {{32, "PNGBYTES"}});
       },
       "PNGBYTES", 0644},
      {"autostart entry",
       [](const fs::path& r) {
         fs::create_directories(r / "autostart");
         return r / "autostart" / "dev.quarn.desktop.desktop";
       },
       [](const fs::path& r) {
         ScopedEnv config("XDG_CONFIG_HOME", r.string());
         shell::XdgAutostart a("dev.quarn.desktop", "Quarn", {"--autostart"});
         return a.enable();
       },
       "[Desktop Entry]", 0644},
      {"command script",
       [](const fs::path& r) { return r / "quarn"; },
       [](const fs::path& r) { return write_script(r, "quarn", "#!/bin/sh\n"); }, "#!/bin/sh", 0755},
      {"install id",
       [](const fs::path& r) { return r / "install-id"; },
       [](const fs::path& r) -> Status {
         if (!updater::count_now_in(r, "1.0.0", true, true, "12")) return fail("not counted");
         return {};
       },
       "", 0600},
  };
}

TEST(TempFiles, PlantedLinksAtTheOldNamesAreNeitherFollowedNorTruncated) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    TempDir root;
    TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    write_file(victim, "precious");
    const fs::path target = w.target(root.path());
    std::set<std::string> planted;
    for (const auto& name : old_temp_names(target.filename().string())) {
      fs::create_symlink(victim, target.parent_path() / name);
      planted.insert(name);
    }

    Status st = w.write(root.path());
    ASSERT_TRUE(st) << st.error();

    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_TRUE(read_file(target).starts_with(w.expect_start));
    EXPECT_EQ(mode_of(target), w.mode);
    // Nothing is left beside the target but what was there.
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      const std::string n = e.path().filename().string();
      if (e.path() == target || planted.contains(n)) continue;
      ADD_FAILURE() << "left behind: " << n;
    }
    for (const auto& n : planted) EXPECT_TRUE(fs::is_symlink(target.parent_path() / n)) << n;
  }
}

TEST(TempFiles, AreNewPrivateFilesWithUnpredictableNames) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "victim", "precious");
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto t = sys::make_temp_beside(dir / "config.toml");
    ASSERT_TRUE(t) << t.error();
    const std::string name = t->path.filename().string();
    EXPECT_EQ(t->path.parent_path(), dir.path());
    EXPECT_TRUE(name.starts_with(".config.toml.tmp-")) << name;
    EXPECT_EQ(name.find(pid()), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::fstat(t->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(t->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(names.insert(name).second) << "the same name twice: " << name;
    // The name is taken now: a later call goes elsewhere, even with a link
    // planted at this name once the file is gone.
    fs::remove(t->path);
    fs::create_symlink(elsewhere / "victim", t->path);
  }
  EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
}

TEST(TempFiles, AFailedWriteLeavesTargetAndFolderAlone) {
  TempDir dir;
  write_file(dir / "f", "old");
  // A target that cannot be renamed over (a folder with content).
  fs::create_directories(dir / "d" / "x");
  EXPECT_FALSE(sys::write_file_atomic(dir.path(), "d", "new", 0644));
  EXPECT_TRUE(fs::is_directory(dir / "d" / "x"));
  // No folder to write in.
  EXPECT_FALSE(sys::write_file_atomic(dir / "missing", "f", "new", 0644));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(read_file(dir / "f"), "old");
}

TEST(PrivateFolders, HomeAndLogsAreMadeForTheUserAlone) {
  const mode_t old_mask = ::umask(002);  // a umask that leaves group write on
  TempDir root;
  const fs::path home = root / "nested" / ".quarn";
  Status st = make_log_dir(home);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "logs"), 0700u);

  // The command scripts make the home too, with the same mode.
  const fs::path second = root / "second";
  auto bin = write_bin(second, "/opt/Quarn.app/Contents/Resources/runtime");
  ASSERT_TRUE(bin) << bin.error();
  EXPECT_EQ(mode_of(second), 0700u);

  // A home the user made keeps its mode; its new logs folder is private.
  const fs::path own = root / "own";
  fs::create_directory(own);
  ::chmod(own.c_str(), 0750);
  ASSERT_TRUE(make_log_dir(own));
  EXPECT_EQ(mode_of(own), 0750u);
  EXPECT_EQ(mode_of(own / "logs"), 0700u);

  // Something else than a folder in the home's place is an error.
  write_file(root / "file", "x");
  EXPECT_FALSE(make_log_dir(root / "file"));
  ::umask(old_mask);
}

TEST(PrivateFolders, AFixedFolderInASharedPlaceIsTakenOnlyWhenItIsTheUsers) {
  TempDir shared;
  // Made when missing, then found again.
  ASSERT_TRUE(sys::own_private_dir(shared / "mine"));
  EXPECT_EQ(mode_of(shared / "mine"), 0700u);
  ASSERT_TRUE(sys::own_private_dir(shared / "mine"));

  fs::create_directory(shared / "target");
  ::chmod((shared / "target").c_str(), 0700);
  fs::create_directory_symlink(shared / "target", shared / "link");
  fs::create_directory(shared / "open");
  ::chmod((shared / "open").c_str(), 0755);
  fs::create_directory(shared / "theirs");
  ::chmod((shared / "theirs").c_str(), 0700);
  ASSERT_EQ(::chown((shared / "theirs").c_str(), 65534, 65534), 0);
  write_file(shared / "file", "x");
  for (const char* name : {"link", "open", "theirs", "file"}) {
    auto st = sys::own_private_dir(shared / name);
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().find("is not a private folder of this user"), std::string::npos) << st.error();
  }
}

}  // namespace
}  // namespace quarn
