// Replacement: a keeper re-executes a newer agent put where its own
// executable was, when that build is signed with the trusted key and its
// bundle speaks the keep protocol, and never otherwise.

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_fixture.hpp"

using namespace agent_test;

namespace {

enum class Signed { No, Prehashed, Legacy };

struct Build {
  Signed sig = Signed::Prehashed;
  std::optional<fs::path> key{};            // default: the trusted test key
  std::optional<std::string> plist_body{};  // new Info.plist body; nullopt keeps it
  bool remove_plist = false;
  bool fifo_plist = false;  // a FIFO planted as Info.plist
  bool fifo_sig = false;    // a FIFO planted as the signature
  fs::perms mode = fs::perms(0755);
  std::function<std::string(const std::string&)> alter_sig{};  // changes the signature text
};

class Replace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_subreaper(); }

  void SetUp() override {
    exe_ = make_agent_bundle(dir_ / "App", protocol_key);
    contents_ = exe_.parent_path().parent_path();
    holder_ = launch();
    ASSERT_GT(holder_, 0);
    keeper_ = parent_of(holder_).value_or(-1);
    ASSERT_TRUE(poll_until([&] { return report_has(report_, "ready"); }, 10s));
  }

  void TearDown() override {
    if (holder_ > 0 && running(holder_)) {
      kill(holder_, SIGKILL);
      wait_exit(keeper_, 10s);
    }
  }

  pid_t launch() {
    auto r = run({exe_.string(), "--keep", log_.string(), "quarn-holder", child_exe().string(), "wait",
                  report_.string()},
                 Env{{{"QUARN_KEEPER_POLL_MS", "100"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? -1 : static_cast<pid_t>(std::stol(r.out));
  }

  // Writes a new build over the agent's path. Every build has the same bytes,
  // so a signature put in place before the rest would already match the build
  // that is there: the old signature goes first, then Info.plist and the
  // executable, and the new signature (or the FIFO planted in its place) last.
  // The keeper never sees a complete build other than the one meant.
  void place(const Build& b) {
    fs::path fresh = exe_.parent_path() / (".new-" + std::to_string(++builds_));
    fs::copy_file(agent_exe(), fresh);
    fs::permissions(fresh, b.mode);
    fs::path sig = exe_.string() + ".minisig";
    fs::path fresh_sig = fresh.string() + ".minisig";
    bool signed_build = !b.fifo_sig && b.sig != Signed::No;
    if (signed_build) {
      sign(b.key.value_or(test_secret_key()), fresh, fresh_sig, b.sig == Signed::Legacy);
      if (b.alter_sig) write_file(fresh_sig, b.alter_sig(read_file(fresh_sig)));
    }
    fs::remove(sig);
    if (b.remove_plist || b.fifo_plist) fs::remove(contents_ / "Info.plist");
    if (b.fifo_plist) {
      ASSERT_EQ(mkfifo((contents_ / "Info.plist").c_str(), 0644), 0);
    }
    if (b.plist_body) {
      write_file(contents_ / "Info.plist.tmp", plist_with(*b.plist_body));
      fs::rename(contents_ / "Info.plist.tmp", contents_ / "Info.plist");
    }
    fs::rename(fresh, exe_);
    if (b.fifo_sig) {
      ASSERT_EQ(mkfifo(sig.c_str(), 0644), 0);
    } else if (signed_build) {
      fs::rename(fresh_sig, sig);
    }
  }

  bool rekept() {
    auto args = cmdline(keeper_);
    return args.size() > 1 && args[1] == "--rekept";
  }

  // Lets the keeper wake several times (each check is one wake from poll).
  void let_it_check() {
    long start = voluntary_switches(keeper_);
    ASSERT_TRUE(poll_until([&] { return voluntary_switches(keeper_) >= start + 6; }, 10s, 10ms));
  }

  TempDir dir_;
  fs::path exe_;
  fs::path contents_;
  fs::path log_ = dir_ / "holder.log";
  fs::path report_ = dir_ / "report";
  pid_t holder_ = -1;
  pid_t keeper_ = -1;
  int builds_ = 0;
};

struct Good {
  const char* what;
  Signed sig;
  std::optional<std::string> plist_body;
};

void PrintTo(const Good& g, std::ostream* os) { *os << g.what; }

class ReplaceGood : public Replace, public ::testing::WithParamInterface<Good> {};

TEST_P(ReplaceGood, ReExecutesTheNewBuildAndKeepsTheHolder) {
  place({.sig = GetParam().sig, .plist_body = GetParam().plist_body});
  ASSERT_TRUE(poll_until([&] { return rekept(); }, 10s, 10ms)) << "the keeper did not re-execute";

  std::vector<std::string> expected{exe_.string(),  "--rekept",          std::to_string(holder_),
                                    log_.string(),  "quarn-holder",      child_exe().string(),
                                    "wait",         report_.string()};
  EXPECT_EQ(cmdline(keeper_), expected);
  EXPECT_EQ(exe_link(keeper_), exe_.string()) << "runs the new file";
  EXPECT_TRUE(running(holder_));
  EXPECT_EQ(parent_of(holder_), keeper_);
  EXPECT_EQ(read_file(log_), "");

  // Now the new build is its own image: it neither verifies nor runs it again.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  inotify_add_watch(in, exe_.parent_path().c_str(), IN_OPEN);
  inotify_add_watch(in, contents_.c_str(), IN_OPEN);
  let_it_check();
  char buf[4096];
  EXPECT_LE(read(in, buf, sizeof buf), 0) << "the resumed keeper opened its bundle's files";
  close(in);

  kill(holder_, SIGTERM);
  EXPECT_EQ(wait_exit(keeper_, 10s), 143) << "the resumed keeper ends with the holder";
  holder_ = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReplaceGood,
    ::testing::Values(Good{"prehashed", Signed::Prehashed, std::nullopt},
                      Good{"legacy", Signed::Legacy, std::nullopt},
                      Good{"earlier key", Signed::Prehashed,
                           "<key>QuarnKeeperProtocol</key><integer>0</integer>"
                           "<key>CorvelKeeperProtocol</key><integer>2</integer>"}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (auto& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(Replace, NeverExecutesAnUnsignedOrBadlySignedBuildOrOneWithoutTheProtocol) {
  // Another key, made here.
  fs::path other_pub = dir_ / "other.pub", other_key = dir_ / "other.key";
  ASSERT_EQ(run({minisign_exe().string(), "-G", "-W", "-p", other_pub.string(), "-s", other_key.string()}).status, 0);
  // A signature by the trusted key, of other content.
  fs::path other_file = dir_ / "other-file";
  write_file(other_file, read_file(agent_exe()) + "x");
  sign(test_secret_key(), other_file, other_file.string() + ".minisig");
  std::string other_content_sig = read_file(other_file.string() + ".minisig");

  auto replace_line = [](int index, std::string with) {
    return [index, with](const std::string& sig) {
      std::vector<std::string> lines;
      size_t at = 0;
      while (at < sig.size()) {
        auto nl = sig.find('\n', at);
        lines.push_back(sig.substr(at, nl - at));
        at = nl + 1;
      }
      lines[index] = with.empty() ? lines[index] + "!" : with;
      std::string out;
      for (auto& l : lines) out += l + "\n";
      return out;
    };
  };

  struct Bad {
    const char* what;
    Build build;
  };
  std::vector<Bad> bad = {
      {"unsigned", {.sig = Signed::No}},
      {"signed by another key", {.key = other_key}},
      {"the signature of other content", {.alter_sig = [&](const std::string&) { return other_content_sig; }}},
      {"a changed trusted comment", {.alter_sig = replace_line(2, "")}},
      {"a garbled signature line", {.alter_sig = replace_line(1, "RWQ" + std::string(97, 'A'))}},
      {"an empty signature file", {.alter_sig = [](const std::string&) { return std::string(); }}},
      {"no protocol key", {.plist_body = "<key>CFBundleName</key><string>Quarn Agent</string>"}},
      {"protocol 0", {.plist_body = "<key>QuarnKeeperProtocol</key><integer>0</integer>"}},
      {"protocol as text", {.plist_body = "<key>QuarnKeeperProtocol</key><string>1</string>"}},
      {"no Info.plist", {.remove_plist = true}},
  };
  for (const auto& b : bad) {
    place(b.build);
    let_it_check();
    EXPECT_FALSE(rekept()) << b.what;
    if (b.build.plist_body || b.build.remove_plist) {
      // The build just refused is signed: without its signature, restoring
      // the Info.plist does not make it a candidate before the next one lands.
      fs::remove(exe_.string() + ".minisig");
      write_file(contents_ / "Info.plist.tmp", plist_with(protocol_key));
      fs::rename(contents_ / "Info.plist.tmp", contents_ / "Info.plist");
    }
  }
  EXPECT_EQ(read_file(log_), "");
  EXPECT_TRUE(running(holder_));

  // A qualifying build that cannot be executed is reported once and then
  // passed over.
  place({.mode = fs::perms(0644)});
  std::string message = "quarn-agent: can't re-execute " + exe_.string() + ": Permission denied\n";
  ASSERT_TRUE(poll_until([&] { return read_file(log_) == message; }, 10s));
  let_it_check();
  EXPECT_EQ(read_file(log_), message);
  EXPECT_FALSE(rekept());

  // The keeper has been looking all along: a good build is taken.
  place({});
  EXPECT_TRUE(poll_until([&] { return rekept(); }, 10s, 10ms));
  EXPECT_EQ(parent_of(holder_), keeper_);
}

TEST_F(Replace, AFifoPlantedAsInfoPlistOrSignatureIsRefusedWithoutHanging) {
  // A keeper that opened a FIFO for reading would wait for a writer forever;
  // one that keeps waking up (let_it_check) is not stuck in that open.
  for (bool plist : {true, false}) {
    SCOPED_TRACE(plist ? "Info.plist" : "signature");
    place({.fifo_plist = plist, .fifo_sig = !plist});
    let_it_check();
    EXPECT_FALSE(rekept());
    fs::remove(exe_.string() + ".minisig");
    fs::remove(contents_ / "Info.plist");
    write_file(contents_ / "Info.plist", plist_with(protocol_key));
  }
  EXPECT_TRUE(running(holder_));
  EXPECT_EQ(read_file(log_), "");

  place({});
  EXPECT_TRUE(poll_until([&] { return rekept(); }, 10s, 10ms));
}

}  // namespace
