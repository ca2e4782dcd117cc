// Runtime location, the command scripts and the install command texts.

#include "runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Second line of every script bin_script writes. Expected outputs are built from this text, so any
// change to the marker has to be made here too. repoint_legacy_bin also accepts a script that
// carries it on its second line.
constexpr const char* kMarker =
    "# Written by Quarn.app: runs the app's Quarn. Hooks and the quarn command point here.";

// Follows links through stat and keeps only the permission bits, including setuid, setgid and
// sticky (mask 07777). It returns 0 when stat fails, which never matches the 0755 the tests
// expect.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a symbolic link reports its own inode. Comparing inodes before and after a write
// tells a new file renamed into place (new inode) from an in-place rewrite (same inode). It
// returns 0 when lstat fails.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// ---- sh_quote ----------------------------------------------------------------

TEST(ShQuote, Cases) {
  // Each input pairs with its exact quoted form. A single quote closes the quoted run, adds a
  // backslash-escaped quote and reopens, so "'" becomes '' then \' then '', giving "''\\'''".
  // Dollar signs, backquotes, backslashes, newlines and non-ASCII bytes stay inside the quotes
  // unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"/Users/a b/.quarn/bin/quarn", "'/Users/a b/.quarn/bin/quarn'"},
      {"O'Brien", "'O'\\''Brien'"},
      {"'", "''\\'''"},
      {"''", "''\\'''\\'''"},
      {"$HOME `id` \"x\" \\n *", "'$HOME `id` \"x\" \\n *'"},
      {"line\nbreak", "'line\nbreak'"},
      {"Ünïcødé/日本語 ✓", "'Ünïcødé/日本語 ✓'"},
  };
  // Streams the input on failure so the report names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(sh_quote(c.in), c.out) << c.in;
}

// ---- bin_script ----------------------------------------------------------------

TEST(BinScript, ExactBytes) {
  // The expected third line sets QUARN_STABLE_BIN to the quoted stable path. It then execs
  // runtime/node on runtime/quarn/cli.mjs with "$@" forwarding every argument. The second case
  // shows spaces and a single quote in both paths passing through sh_quote.
  struct Case {
    fs::path stable, runtime;
    std::string third;
  } cases[] = {
      {"/Users/ann/.quarn/bin/quarn", "/Applications/Quarn.app/Contents/Resources/runtime",
       "QUARN_STABLE_BIN='/Users/ann/.quarn/bin/quarn' exec "
       "'/Applications/Quarn.app/Contents/Resources/runtime/node' "
       "'/Applications/Quarn.app/Contents/Resources/runtime/quarn/cli.mjs' \"$@\"\n"},
      {"/home/O'Brien/.quarn/bin/quarn", "/opt/My Apps/Quarn.app/Contents/Resources/runtime",
       "QUARN_STABLE_BIN='/home/O'\\''Brien/.quarn/bin/quarn' exec "
       "'/opt/My Apps/Quarn.app/Contents/Resources/runtime/node' "
       "'/opt/My Apps/Quarn.app/Contents/Resources/runtime/quarn/cli.mjs' \"$@\"\n"},
  };
  for (const auto& c : cases) {
    // Compares the whole text: shebang, marker and exec line, each ending in a line feed. A single
    // changed byte fails the case.
    std::string expected = std::string("#!/bin/sh\n") + kMarker + "\n" + c.third;
    EXPECT_EQ(bin_script(c.stable, c.runtime), expected);
  }
}

// ---- resource_dir --------------------------------------------------------------

TEST(ResourceDir, ExecutableRule) {
  // Builds the real bundle beside near misses: a folder without the .app suffix, a suffix after
  // .app, bin in place of MacOS, Stuff in place of Contents, a loose executable, and links in both
  // directions.
  TempDir t;
  fs::path app = t / "Quarn.app";
  write_file(app / "Contents/MacOS/quarn-desktop", "x");
  write_file(t / "Quarn/Contents/MacOS/quarn-desktop", "x");
  write_file(t / "Quarn.app2/Contents/MacOS/quarn-desktop", "x");
  write_file(app / "Contents/bin/quarn-desktop", "x");
  write_file(t / "Other.app/Stuff/MacOS/quarn-desktop", "x");
  write_file(t / "elsewhere/quarn-desktop", "x");
  fs::create_symlink(app / "Contents/MacOS/quarn-desktop", t / "link-into-bundle");
  // Only creates Linked.app/Contents/MacOS, so the link below has a directory to live in.
  write_file(t / "Linked.app/Contents/MacOS/.keep", "");
  fs::create_symlink(t / "elsewhere/quarn-desktop", t / "Linked.app/Contents/MacOS/quarn-desktop");

  // The cases accept the executable only as quarn-desktop directly in Contents/MacOS of the
  // Quarn.app directory, judged after links and ".." are resolved. The answer is that bundle's
  // Contents/Resources. Every other layout, and a file that does not exist, gives nullopt.
  struct Case {
    fs::path exe;
    std::optional<fs::path> want;
  } cases[] = {
      {app / "Contents/MacOS/quarn-desktop", app / "Contents/Resources"},
      // realpath first: a link to the bundled executable counts as the bundle...
      {t / "link-into-bundle", app / "Contents/Resources"},
      // ...and a link inside a bundle to a program elsewhere does not.
      {t / "Linked.app/Contents/MacOS/quarn-desktop", std::nullopt},
      {app / "Contents/MacOS/../MacOS/quarn-desktop", app / "Contents/Resources"},
      {t / "Quarn/Contents/MacOS/quarn-desktop", std::nullopt},
      {t / "Quarn.app2/Contents/MacOS/quarn-desktop", std::nullopt},
      {app / "Contents/bin/quarn-desktop", std::nullopt},
      {t / "Other.app/Stuff/MacOS/quarn-desktop", std::nullopt},
      {t / "elsewhere/quarn-desktop", std::nullopt},
      {app / "Contents/MacOS/missing", std::nullopt},
  };
  // Streams the executable path so a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(resources_of_executable(c.exe), c.want) << c.exe;
}

TEST(ResourceDir, ShellResolverFirstThenExecutable) {
  // The resolver is asked first, and its answer comes back unchanged even though "/from/shell" is
  // not created anywhere.
  EXPECT_EQ(resource_dir([] { return std::optional<fs::path>("/from/shell"); }),
            fs::path("/from/shell"));
  // This test program does not live in a bundle, so the fallback finds none.
  EXPECT_EQ(resource_dir([] { return std::optional<fs::path>(); }), std::nullopt);
  // The default argument behaves like an empty resolver here and falls back to the executable
  // rule.
  EXPECT_EQ(resource_dir(), std::nullopt);
}

// ---- bundled and agent_app -----------------------------------------------------

TEST(Bundled, CompleteAndIncompleteRuntimes) {
  // Ways runtime/node can be present; the cases accept only a regular file or a link that reaches
  // one.
  enum class Node { File, Missing, Directory, LinkToFile, DanglingLink };
  struct Case {
    const char* name;
    std::optional<std::string> build;  // nullopt: no BUILD file
    Node node;
    bool cli;
    // nullopt means bundled must report no runtime. Otherwise it is the build text after trimming.
    std::optional<std::string> want_build;
  } cases[] = {
      {"complete", "0.1.24-abc123\n", Node::File, true, "0.1.24-abc123"},
      {"build trimmed", " \t0.1.24 (abc)\r\n\n", Node::File, true, "0.1.24 (abc)"},
      {"node is a link to a file", "b", Node::LinkToFile, true, "b"},
      {"no BUILD", std::nullopt, Node::File, true, std::nullopt},
      {"empty BUILD", "", Node::File, true, std::nullopt},
      {"blank BUILD", " \n\t\r\n", Node::File, true, std::nullopt},
      // Trimmed as the daemon's texts are: Unicode white space, once.
      {"build trimmed of Unicode space", "\xC2\xA0" "b7\xE3\x80\x80\n", Node::File, true, "b7"},
      {"blank in Unicode space", "\xE2\x80\xA8\xC2\xA0", Node::File, true, std::nullopt},
      {"BUILD not UTF-8", "0.1.24+\xFF\n", Node::File, true, std::nullopt},
      {"BUILD cut inside a character", "b7\xE2\x80", Node::File, true, std::nullopt},
      {"no node", "b", Node::Missing, true, std::nullopt},
      {"node is a directory", "b", Node::Directory, true, std::nullopt},
      {"node is a dangling link", "b", Node::DanglingLink, true, std::nullopt},
      {"no cli.mjs", "b", Node::File, false, std::nullopt},
  };
  // Each case gets a fresh temporary tree, so files from one case never reach the next.
  for (const auto& c : cases) {
    TempDir t;
    fs::path resources = t / "Resources";
    fs::path runtime = resources / "runtime";
    fs::create_directories(runtime);
    if (c.build) write_file(runtime / "BUILD", *c.build);
    switch (c.node) {
      case Node::File: write_file(runtime / "node", "#!/bin/sh\n"); break;
      case Node::Missing: break;
      case Node::Directory: fs::create_directories(runtime / "node"); break;
      case Node::LinkToFile:
        write_file(t / "real-node", "x");
        fs::create_symlink(t / "real-node", runtime / "node");
        break;
      case Node::DanglingLink: fs::create_symlink(t / "gone", runtime / "node"); break;
    }
    if (c.cli) write_file(runtime / "quarn/cli.mjs", "// daemon\n");

    // On success this is a pair: the runtime directory and the trimmed BUILD text. A missing,
    // empty or blank BUILD, text that is not valid UTF-8 (including a multi-byte character cut
    // short), or a bad node or cli.mjs all give nothing.
    auto got = bundled(resources);
    if (c.want_build) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->first, runtime) << c.name;
      EXPECT_EQ(got->second, *c.want_build) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// node and cli.mjs are both present, but BUILD is a directory and cannot be read as text, so the
// directory passed in does not count as holding a runtime.
TEST(Bundled, BuildThatIsADirectoryIsNoRuntime) {
  TempDir t;
  fs::create_directories(t / "runtime/BUILD");
  write_file(t / "runtime/node", "x");
  write_file(t / "runtime/quarn/cli.mjs", "x");
  EXPECT_FALSE(bundled(t.path()));
}

// agent_app looks for "Quarn Agent.app/Contents/MacOS/quarn-agent" under the given directory. It
// returns the bundle path only once that name is a file.
TEST(AgentApp, PresentOnlyWithItsExecutable) {
  TempDir t;
  fs::path app = t / "Quarn Agent.app";
  EXPECT_EQ(agent_app(t.path()), std::nullopt);
  fs::create_directories(app / "Contents/MacOS/quarn-agent");  // a directory, not a program
  EXPECT_EQ(agent_app(t.path()), std::nullopt);
  // Removes the empty directory so a file can take its name.
  fs::remove(app / "Contents/MacOS/quarn-agent");
  write_file(app / "Contents/MacOS/quarn-agent", "x");
  EXPECT_EQ(agent_app(t.path()), app);
}

// ---- is_translocated (the read-only volume case is a component test) -----------

TEST(IsTranslocated, PathAndVolumeRules) {
  // A path containing "/AppTranslocation/" counts as translocated even when it does not exist.
  // Other paths fall to the volume check, which fails for a writable or missing path. Hence
  // "AppTranslocationX" and a bare "AppTranslocation" both give false.
  TempDir t;
  EXPECT_TRUE(is_translocated("/private/var/folders/xy/T/AppTranslocation/1234/d/Quarn.app"));
  EXPECT_TRUE(is_translocated(t / "AppTranslocation/x/Quarn.app"));
  EXPECT_FALSE(is_translocated(t / "AppTranslocationX/Quarn.app"));  // cannot be queried
  EXPECT_FALSE(is_translocated(t / "AppTranslocation"));             // no trailing slash
  EXPECT_FALSE(is_translocated(t.path()));                            // writable volume
  EXPECT_FALSE(is_translocated(t / "missing/Quarn.app"));
}

// ---- write_script and write_bin ------------------------------------------------

class UmaskGuard {
 public:
  // umask returns the previous mask. It is kept here and put back on destruction, so a strict mask
  // set in one test does not reach the next.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Name of the temporary file write_script is expected to use beside the target, for example
// ".quarn.tmp-4242" in a process with that id.
std::string tmp_name(const std::string& name) {
  return "." + name + ".tmp-" + std::to_string(::getpid());
}

// Under umask 077 a plain create would give 0700, so reaching 0755 shows the mode is set
// explicitly. The temporary name must be gone afterwards.
TEST(WriteScript, WritesMode0755WhateverTheUmask) {
  TempDir t;
  UmaskGuard strict(077);
  ASSERT_TRUE(write_script(t.path(), "quarn", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(read_file(t / "quarn"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(t / "quarn"), 0755u);
  EXPECT_FALSE(fs::exists(t / tmp_name("quarn")));
}

// The old file is 0600 and has a second hard link. A fresh inode at 0755, with the other link
// still holding the old bytes, shows a new file was renamed over the target.
TEST(WriteScript, ReplacesByRenameNotInPlace) {
  TempDir t;
  write_file(t / "quarn", "old contents that are longer than the new ones\n");
  fs::permissions(t / "quarn", fs::perms::owner_read | fs::perms::owner_write);
  // A second name for the old file: an in-place rewrite would change it too.
  fs::create_hard_link(t / "quarn", t / "old-copy");
  ino_t before = inode_of(t / "quarn");

  ASSERT_TRUE(write_script(t.path(), "quarn", "new\n"));
  EXPECT_EQ(read_file(t / "quarn"), "new\n");
  EXPECT_EQ(mode_of(t / "quarn"), 0755u);
  EXPECT_NE(inode_of(t / "quarn"), before);
  EXPECT_EQ(read_file(t / "old-copy"), "old contents that are longer than the new ones\n");
}

// A stale file sits at the expected temporary name and is longer than the new text. The write
// still succeeds, and the stale file keeps its bytes, so write_script neither truncates nor
// renames it.
TEST(WriteScript, WritesPastAFileAtTheOldTemporaryName) {
  TempDir t;
  write_file(t / tmp_name("quarn"), "leftover from a crashed write, long long long\n");
  ASSERT_TRUE(write_script(t.path(), "quarn", "fresh\n"));
  EXPECT_EQ(read_file(t / "quarn"), "fresh\n");
  EXPECT_EQ(read_file(t / tmp_name("quarn")), "leftover from a crashed write, long long long\n");
}

// Makes every write past the first byte of a file fail with "File too
// large" while it lives (the signal that would end the process is ignored).
class SmallFileLimit {
 public:
  // Saves the current file-size limit and ignores SIGXFSZ, so an over-limit write fails with EFBIG
  // instead of ending the process. It then sets a one-byte soft limit.
  SmallFileLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Restores the limit and the earlier handler, so later writes behave normally.
  ~SmallFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  // Handler that was installed before SIGXFSZ was ignored; the destructor puts it back.
  sighandler_t old_handler_;
};

TEST(WriteScript, ErrorsLeaveTheTargetAlone) {
  TempDir t;
  // Missing directory.
  auto missing = write_script(t / "no-such-dir", "quarn", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // Writing the temporary file fails.
  write_file(t / "quarn", "keep me\n");
  {
    SmallFileLimit limit;
    // Two bytes is one past the one-byte limit, so writing the temporary file fails before any
    // rename.
    auto blocked = write_script(t.path(), "quarn", "xx");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "File too large");
  }
  EXPECT_EQ(read_file(t / "quarn"), "keep me\n");
  // Only "quarn" is left, so the failed temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1) << "nothing left beside";

  // The target is a non-empty directory: the rename fails.
  write_file(t / "taken/inside", "x");
  // Renaming a file over a non-empty directory fails. The error text must be non-empty and the
  // directory's contents stay put.
  auto rename_failed = write_script(t.path(), "taken", "x");
  ASSERT_FALSE(rename_failed);
  EXPECT_FALSE(rename_failed.error().empty());
  EXPECT_TRUE(fs::exists(t / "taken/inside"));
}

TEST(WriteBin, WritesBothScriptsNamingTheStablePath) {
  TempDir t;
  fs::path home = t / "deep/missing/.quarn";
  fs::path runtime = "/Applications/Quarn.app/Contents/Resources/runtime";
  // home and its parents do not exist yet; write_bin has to create home/bin. It returns the path
  // of bin/quarn.
  auto stable = write_bin(home, runtime);
  ASSERT_TRUE(stable) << stable.error();
  EXPECT_EQ(*stable, home / "bin/quarn");
  std::string want = bin_script(home / "bin/quarn", runtime);
  // Both names get the same bytes, each naming bin/quarn as the stable path, and nothing else is
  // written in bin.
  for (const char* name : {"quarn", "corvel"}) {
    EXPECT_EQ(read_file(home / "bin" / name), want) << name;
    EXPECT_EQ(mode_of(home / "bin" / name), 0755u) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "bin"), fs::directory_iterator()), 2);

  // A later copy of the application points both at its own runtime.
  fs::path other = "/Volumes/Quarn/Quarn.app/Contents/Resources/runtime";
  // A second call with another runtime rewrites both scripts to point at it.
  ASSERT_TRUE(write_bin(home, other));
  for (const char* name : {"quarn", "corvel"}) {
    EXPECT_EQ(read_file(home / "bin" / name), bin_script(home / "bin/quarn", other)) << name;
  }
}

TEST(WriteBin, BinThatIsAFileIsAnError) {
  TempDir t;
  // A regular file named bin stops the directory from being made, so write_bin reports an error
  // with text.
  write_file(t / "bin", "not a directory");
  auto got = write_bin(t.path(), "/r");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
}

// ---- repoint_legacy_bin --------------------------------------------------------

TEST(RepointLegacyBin, OnlyScriptsCarryingAMarkerAreRewritten) {
  const fs::path runtime = "/Applications/Quarn.app/Contents/Resources/runtime";
  // In the cases, bin/corvel under the old home is rewritten only when its second line starts,
  // unindented and with exact case, with one of the marker texts shown. A trailing carriage return
  // or a missing final line feed is tolerated. The result is true only when a rewrite happened.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no bin/corvel
    bool rewritten;
  } cases[] = {
      {"earlier product's script",
       "#!/bin/sh\n# Written by Corvel.app: runs the app's Corvel.\nexec /old/node \"$@\"\n", true},
      {"our own, for another runtime",
       std::string("#!/bin/sh\n") + kMarker + "\nQUARN_STABLE_BIN=x exec '/old/node' \"$@\"\n",
       true},
      {"carriage returns", "#!/bin/sh\r\n# Written by Corvel.app\r\nexec old\r\n", true},
      {"marker line without final line feed", "#!/bin/sh\n# Written by Quarn.app", true},
      {"someone else's script", "#!/bin/sh\n# my own wrapper\nexec corvel-real \"$@\"\n", false},
      {"marker on the first line only", "# Written by Corvel.app\n", false},
      {"one line", "#!/bin/sh\n", false},
      {"marker on the third line", "#!/bin/sh\n\n# Written by Corvel.app\n", false},
      {"marker indented", "#!/bin/sh\n # Written by Corvel.app\n", false},
      {"marker in other case", "#!/bin/sh\n# written by corvel.app\n", false},
      {"empty file", "", false},
      {"no script", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path old_home = t / ".corvel";
    fs::path home = t / ".quarn";
    fs::create_directories(old_home / "bin");
    fs::create_directories(home);
    fs::path script = old_home / "bin/corvel";
    if (c.content) write_file(script, *c.content);

    // An absent script is not an error; it gives false and nothing is created.
    auto got = repoint_legacy_bin(old_home, home, runtime);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.rewritten) << c.name;
    if (c.rewritten) {
      // The rewritten script names its own path as the stable path, not a path under the new home.
      EXPECT_EQ(read_file(script), bin_script(script, runtime)) << c.name;
      EXPECT_EQ(mode_of(script), 0755u) << c.name;
    } else if (c.content) {
      EXPECT_EQ(read_file(script), *c.content) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(script)) << c.name;
    }
  }
}

TEST(RepointLegacyBin, CurrentScriptIsNotWrittenAgain) {
  TempDir t;
  fs::path old_home = t / ".corvel";
  fs::path runtime = "/r";
  // The script already matches what a rewrite would produce.
  write_file(old_home / "bin/corvel", bin_script(old_home / "bin/corvel", runtime));
  ino_t before = inode_of(old_home / "bin/corvel");
  auto got = repoint_legacy_bin(old_home, t / ".quarn", runtime);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // The inode is unchanged, so a script that is already current is not rewritten.
  EXPECT_EQ(inode_of(old_home / "bin/corvel"), before);
}

TEST(RepointLegacyBin, SameHomeIsLeftAlone) {
  const std::string legacy = "#!/bin/sh\n# Written by Corvel.app\nexec old\n";
  TempDir t;
  fs::path home = t / ".corvel";
  write_file(home / "bin/corvel", legacy);
  // The home was adopted in place: the same path, or a link to it.
  fs::create_symlink(home, t / ".quarn");
  // Three spellings of the same directory: the path itself, a link to it, and a path through "..".
  // None of them lets the marker-bearing script be rewritten.
  for (const fs::path& current : {home, t / ".quarn", t / ".corvel/../.corvel"}) {
    auto got = repoint_legacy_bin(home, current, "/r");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << current;
    EXPECT_EQ(read_file(home / "bin/corvel"), legacy);
  }
}

TEST(RepointLegacyBin, WriteErrorIsReturned) {
  TempDir t;
  fs::path old_home = t / ".corvel";
  write_file(old_home / "bin/corvel", "#!/bin/sh\n# Written by Corvel.app\n");
  SmallFileLimit limit;
  // The one-byte limit makes the rewrite fail. The error text is returned rather than false.
  auto got = repoint_legacy_bin(old_home, t / ".quarn", "/r");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "File too large");
}

// ---- install command texts -----------------------------------------------------

// Reads back the string literal of `do shell script "..." with administrator
// privileges` the way AppleScript does; nullopt when it is not well formed.
std::optional<std::string> applescript_literal(const std::string& script) {
  // The text must be exactly this head, a body and this tail; anything before or after is
  // rejected.
  const std::string head = "do shell script \"";
  const std::string tail = "\" with administrator privileges";
  if (!script.starts_with(head) || !script.ends_with(tail)) return std::nullopt;
  std::string body = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // An unescaped quote would close the literal before the tail.
    if (body[i] == '"') return std::nullopt;  // would end the literal early
    if (body[i] == '\\') {
      // A backslash at the very end has nothing left to escape.
      if (++i == body.size()) return std::nullopt;
      if (body[i] != '\\' && body[i] != '"') return std::nullopt;
    }
    out += body[i];
  }
  return out;
}

TEST(InstallCommandScript, ExactAndWellFormed) {
  struct Case {
    fs::path stable;
    std::string script;
  } cases[] = {
      {"/Users/ann/.quarn/bin/quarn",
       "do shell script \"mkdir -p /usr/local/bin && ln -sfh '/Users/ann/.quarn/bin/quarn' "
       "/usr/local/bin/quarn\" with administrator privileges"},
      {"/Users/O'Brien/.quarn/bin/quarn",
       "do shell script \"mkdir -p /usr/local/bin && ln -sfh '/Users/O'\\\\''Brien/.quarn/bin/"
       "quarn' /usr/local/bin/quarn\" with administrator privileges"},
      {"/Users/a\"b\\c/.quarn/bin/quarn",
       "do shell script \"mkdir -p /usr/local/bin && ln -sfh '/Users/a\\\"b\\\\c/.quarn/bin/"
       "quarn' /usr/local/bin/quarn\" with administrator privileges"},
  };
  for (const auto& c : cases) {
    std::string script = install_command_script(c.stable);
    EXPECT_EQ(script, c.script);
    // Reading the literal back must give the exact shell command, which shows the two escaping
    // layers undo cleanly in order.
    auto command = applescript_literal(script);
    ASSERT_TRUE(command) << script;
    EXPECT_EQ(*command, "mkdir -p /usr/local/bin && ln -sfh " + sh_quote(c.stable.native()) +
                            " /usr/local/bin/quarn");
  }
}

TEST(InstallCommandPkexec, SameCommandThroughPkexec) {
  // The same command goes as one argument to /bin/sh -c under pkexec. It has no literal layer and
  // uses ln -sfn in place of -sfh.
  EXPECT_EQ(install_command_pkexec("/home/O'Brien/.quarn/bin/quarn"),
            (std::vector<std::string>{
                "/usr/bin/pkexec", "/bin/sh", "-c",
                "mkdir -p /usr/local/bin && ln -sfn '/home/O'\\''Brien/.quarn/bin/quarn' "
                "/usr/local/bin/quarn"}));
}

}  // namespace
}  // namespace quarn
