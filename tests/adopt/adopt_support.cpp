/*
 * Builds and checks file trees for adoption tests: snapshot turns a folder into a map of relative
 * path to content, plant writes such a map back, and at_exactly_one checks each entry against two
 * places. AdoptTest gives each test its own HOME under a temporary folder and resets the adoption
 * state. It tracks every daemon or sleeper it starts and kills them when the test ends. run_probe
 * runs the probe program, and make_database builds SQLite files.
 */
#include "adopt_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <sstream>

#include "adopt/home.hpp"
#include "adopt/relocate.hpp"
#include "daemon/home.hpp"
#include "daemon/rpc.hpp"
#include "takeover/harness.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::testing {

namespace {

// Only top-level names are filtered, because walk checks rel.empty(), so a nested folder called
// logs is still recorded.
bool skipped_name(const std::string& name) {
  return name.starts_with("daemon.") || name.starts_with("testd.") || name == "adopted-from" || name == "logs";
}

// Recurses depth first and keys each regular file or link by its path relative to root. Folders
// add no entry, so an empty folder leaves no trace, and fifos or sockets are skipped. A folder
// that cannot be opened sets ec and is read as empty.
void walk(const fs::path& root, const fs::path& rel, Tree& out) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / rel, ec)) {
    std::string name = e.path().filename().string();
    if (rel.empty() && skipped_name(name)) continue;
    fs::path r = rel / name;
    // symlink_status does not follow links, so a link to a folder is recorded rather than walked
    // into, and a dangling link is still recorded.
    auto st = e.symlink_status(ec);
    if (fs::is_symlink(st)) {
      out[r.string()] = "-> " + fs::read_symlink(e.path(), ec).string();
    } else if (fs::is_directory(st)) {
      walk(root, r, out);
    } else if (fs::is_regular_file(st)) {
      out[r.string()] = read_file(e.path());
    }
  }
}

}  // namespace

Tree snapshot(const fs::path& root) {
  Tree out;
  walk(root, {}, out);
  return out;
}

// An entry of the form "-> target" is written as a plain file holding that text, not as a link, so
// plant(snapshot(x)) does not rebuild links.
void plant(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, bytes] : tree) {
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, bytes);
  }
}

// The tag goes into several files so that trees from two homes differ in content and a check can
// tell which home a file came from.
Tree sample_home(const std::string& tag) {
  Tree t;
  t["state.db"] = "SQLite format 3\0 state of " + tag;
  t["config.toml"] = "theme = \"dark\"\n# " + tag + "\n";
  t["sessions/a1/transcript.log"] = std::string(3000, 'x') + tag;
  t["sessions/a1/meta.json"] = "{\"id\":\"a1\",\"home\":\"" + tag + "\"}";
  t["worktrees/p/README"] = "worktree of " + tag;
  t["bin/corvel"] = "#!/bin/sh\n# Written by Corvel.app: runs the app's Corvel.\nexec true\n";
  return t;
}

::testing::AssertionResult at_exactly_one(const Tree& tree, const fs::path& a, const fs::path& b) {
  auto real_dir = [](const fs::path& p) { return sys::entry_kind(p) == sys::EntryKind::Directory; };
  std::ostringstream bad;
  for (const auto& [rel, bytes] : tree) {
    // A found count of 0 means the file was lost and 2 means it was duplicated, and both are
    // reported. For example, identical bytes left at both a and b give 2.
    int found = 0;
    for (const auto& place : {a, b}) {
      if (!real_dir(place)) continue;
      fs::path f = place / rel;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(f, ec))) {
        if ("-> " + fs::read_symlink(f, ec).string() == bytes) ++found;
      } else if (fs::exists(f, ec) && read_file(f) == bytes) {
        ++found;
      }
    }
    if (found != 1) bad << rel << " found " << found << " times; ";
  }
  if (bad.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad.str();
}

std::vector<std::string> start_log(const fs::path& home) {
  std::vector<std::string> out;
  std::istringstream in(read_file(home / "logs" / "desktop-start.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A normal exit gives its code, and a death by signal gives 128 plus the signal, so SIGKILL reads
// as 137. code stays empty when the wait yields no exit within 60 s.
ProbeRun run_probe(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
  sys::Command cmd;
  cmd.program = QUARN_ADOPT_PROBE;
  cmd.args = args;
  cmd.env = env;
  cmd.in = sys::Stdio::null();
  cmd.out = sys::Stdio::piped();
  auto child = sys::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << "cannot start the probe: " << child.error();
    return {};
  }
  // Stdout is drained to its end before the wait, so a probe that writes more than a pipe holds
  // cannot stall the wait.
  std::string out = sys::read_all(child->stdout_pipe().get());
  auto status = child->wait_for(std::chrono::seconds(60));
  ProbeRun run;
  if (status && *status) run.code = (*status)->code ? *(*status)->code : 128 + (*status)->signal.value_or(0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  run.out = out;
  return run;
}

// The result is computed once per process. Marking / and everything below it private keeps later
// mounts from propagating out of the new namespace that unshare made.
bool private_mounts() {
  static const bool ok = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

AdoptTest::AdoptTest() {
  user_ = tmp_ / "u";
  fs::create_directories(user_);
  env_.push_back(std::make_unique<ScopedEnv>("HOME", user_.string()));
  for (const char* name : {"QUARN_HOME", "CORVEL_HOME", "HADRIX_HOME", "QUARN_NODE", "QUARN_CLI", "XDG_DATA_HOME",
                           "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  adopt::reset_for_tests();
  adopt::TWO_COPIES.reset_for_tests();
  adopt::PLACE.set(adopt::Place::InApplications);
  sys::set_fs_fault_hook({});
}

// All tracked pids are killed first and then awaited up to 10 s each, so they are gone before
// members such as tmp_ and env_ are destroyed.
AdoptTest::~AdoptTest() {
  sys::set_fs_fault_hook({});
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) {
    poll_until([&] { return !sys::process_exists(static_cast<std::uint32_t>(pid)); }, std::chrono::seconds(10));
  }
  adopt::reset_for_tests();
  adopt::TWO_COPIES.reset_for_tests();
}

// Each call gets its own runtime folder (rt1, rt2, ...), so two daemons in one test do not share
// one. The daemon counts as started once ping_in answers within 10 s. Returns 0 when the spawn
// fails.
pid_t AdoptTest::start_daemon(const fs::path& home, const nlohmann::json& config) {
  TestRuntime rt = make_runtime(tmp_ / ("rt" + std::to_string(++runtimes_)), "corvel-0.9", config);
  sys::Command cmd;
  cmd.program = rt.node();
  cmd.args = {rt.cli().string(), "start"};
  cmd.cwd = "/";
  cmd.env = {{"QUARN_HOME", home.string()}};
  cmd.in = sys::Stdio::null();
  cmd.group = sys::Group::NewGroup;
  auto child = sys::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << "cannot start the test daemon: " << child.error();
    return 0;
  }
  pid_t pid = child->pid();
  track(pid);
  sys::reap_detached(std::move(*child));
  if (!poll_until([&] { return ping_in(home).has_value(); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the test daemon never answered in " << home;
  }
  return pid;
}

pid_t AdoptTest::start_sleeper() {
  sys::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"600"};
  cmd.in = sys::Stdio::null();
  auto child = sys::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << child.error();
    return 0;
  }
  pid_t pid = child->pid();
  track(pid);
  sys::reap_detached(std::move(*child));
  return pid;
}

// A failed open ends this void function through ASSERT_EQ. A failed statement is a non-fatal
// failure that shows SQLite's message and the statement, and the loop goes on.
void make_database(const fs::path& path, const std::vector<std::string>& statements) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const auto& sql : statements) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  sqlite3_close(db);
}

}  // namespace quarn::testing
