// The operating-system facts and file calls, against the real system.

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"
#include "support/support.hpp"

namespace quarn::sys {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::write_file;

TEST(ExePath, IsThisTestProgram) {
  auto p = exe_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "component_sys_system_test");
  // Compared as the same file, so differences in how the path is spelled do not matter.
  EXPECT_TRUE(fs::equivalent(*p, "/proc/self/exe"));
}

TEST(ProcessExists, OnlyGoneProcessesAreGone) {
  EXPECT_TRUE(process_exists(own_pid()));
  EXPECT_EQ(own_pid(), static_cast<std::uint32_t>(::getpid()));
  // pid 1 belongs to another user in a real system (EPERM) or to root here:
  // either way it exists.
  EXPECT_TRUE(process_exists(1));
  // Never a group or every process.
  EXPECT_FALSE(process_exists(0));
  // As pid_t these values are -1 and the most negative number. kill() treats 0 and -1 as a group
  // and as every process, so these must all read as absent.
  EXPECT_FALSE(process_exists(4294967295u));
  EXPECT_FALSE(process_exists(0x80000000u));

  Command c;
  c.program = "/bin/true";
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child);
  // The pid is saved before the wait. Once the child is reaped, its entry leaves the process
  // table.
  auto pid = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(process_exists(pid));
}

TEST(RenameExclusive, NeverReplaces) {
  TempDir tmp;
  write_file(tmp / "a", "A");
  write_file(tmp / "b", "B");
  // The error is EEXIST's text, and both files stay exactly as they were.
  auto r = rename_exclusive(tmp / "a", tmp / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists");
  EXPECT_EQ(read_file(tmp / "b"), "B");
  EXPECT_TRUE(fs::exists(tmp / "a"));

  ASSERT_TRUE(rename_exclusive(tmp / "a", tmp / "c"));
  EXPECT_EQ(read_file(tmp / "c"), "A");
  EXPECT_FALSE(fs::exists(tmp / "a"));

  r = rename_exclusive(tmp / "missing", tmp / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

// lgetxattr reads the attribute of the path itself, never of a link's target.
bool has_quarantine(const fs::path& p) {
  char buf[64];
  return ::lgetxattr(p.c_str(), kQuarantineAttribute, buf, sizeof buf) >= 0;
}

TEST(RemoveQuarantine, RemovesFromThePathNotTheLinkTarget) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  write_file(tmp / "target", "x");
  fs::create_symlink(tmp / "target", tmp / "link");
  for (const char* name : {"file", "target"}) {
    // setxattr follows links, so the attribute lands on the file and on the link's target. File
    // systems that refuse user attributes skip the test.
    if (::setxattr((tmp / name).c_str(), kQuarantineAttribute, "0081;", 5, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
  }
  remove_quarantine(tmp / "file");
  EXPECT_FALSE(has_quarantine(tmp / "file"));
  remove_quarantine(tmp / "link");
  EXPECT_TRUE(has_quarantine(tmp / "target")) << "the link is not followed";
  // Absent attribute and missing path: nothing happens, nothing fails.
  remove_quarantine(tmp / "file");
  remove_quarantine(tmp / "missing");
}

TEST(ReadOnlyVolume, TellsReadOnlyMountsApart) {
  TempDir tmp;
  EXPECT_FALSE(read_only_volume(tmp.path()));
  // A missing path answers false rather than failing.
  EXPECT_FALSE(read_only_volume(tmp / "missing"));
  // Any read-only mount of this machine shows the other answer.
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, dir, type, opts;
  // Each mounts line holds device, mount point, type and options. The two trailing numbers are
  // skipped by reading the rest of the line.
  while (mounts >> dev >> dir >> type >> opts) {
    std::string rest;
    std::getline(mounts, rest);
    // Options must be "ro" alone or listed first. Mount points containing a backslash are escaped
    // in this file, so their raw text is not a usable path.
    if ((opts == "ro" || opts.starts_with("ro,")) && dir.find("\\") == std::string::npos) {
      EXPECT_TRUE(read_only_volume(dir)) << dir;
      return;
    }
  }
  GTEST_SKIP() << "no read-only mount to compare with";
}

TEST(ProductVersion, VersionIdOfOsRelease) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19.1'\r\n", "3.19.1"},
      {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
      {"VERSION_ID=\n", std::nullopt},
      {"  VERSION_ID=1\nXVERSION_ID=2\n", std::nullopt},
      {"", std::nullopt},
  };
  // Double and single quotes and a trailing CR are stripped. An empty value, a missing key,
  // leading spaces, a longer key ending in VERSION_ID, or empty text all give no version.
  for (const auto& c : cases) EXPECT_EQ(product_version_from(c.text), c.version) << c.text;

  std::string os_release = read_file("/etc/os-release");
  // Falls back to /usr/lib/os-release when /etc/os-release reads as empty.
  if (os_release.empty()) os_release = read_file("/usr/lib/os-release");
  EXPECT_EQ(product_version(), product_version_from(os_release));
}

}  // namespace
}  // namespace quarn::sys
