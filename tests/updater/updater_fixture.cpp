/*
 * Runs child programs and builds the updater tests' shared fixtures. `run` spawns a command,
 * drains its standard output and waits for its status. `Feed::get` builds the single `Feed` on
 * first use: certificates from make_certs.sh, two minisign key pairs, and a Python HTTPS server
 * whose port it reads from that server's first output line. `make_release` and `write_feed` both
 * call `Feed::get`, so they place files under its www folder and return addresses on its port.
 * `make_bundle` writes bundle trees, and `snapshot` and `names_in` turn trees into values the
 * tests compare.
 */
#include "updater_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fd.hpp"

namespace updater_test {

using quarn::testing::source_dir;

namespace {

// Appends until end of file or a read error, retrying reads cut short by a signal; an error
// returns whatever was already read.
std::string read_all(quarn::sys::Fd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

fs::path tests_dir() { return source_dir() / "tests" / "updater"; }

}  // namespace

Ran run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  quarn::sys::Command c;
  c.program = argv.at(0);
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = env;
  c.in = quarn::sys::Stdio::null();
  c.out = quarn::sys::Stdio::piped();
  auto child = quarn::sys::spawn(std::move(c));
  if (!child) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << child.error();
    return {};
  }
  // Output is drained before waiting so a child writing more than the pipe holds cannot stall on a
  // full pipe while the wait times out.
  auto out_pipe = std::move(child->stdout_pipe());
  Ran ran;
  ran.out = read_all(out_pipe);
  auto status = child->wait_for(std::chrono::seconds(60));
  // Either the wait failed or 60 s passed without an exit; the child is killed and reaped so it
  // does not outlive the test.
  if (!status || !*status) {
    child->kill();
    (void)child->wait();
    ADD_FAILURE() << argv[0] << " did not end";
    return ran;
  }
  // An exit code wins; otherwise 128 plus the signal, as shells report it, so a SIGKILLed helper
  // gives 128 + 9 = 137, which the fault tests expect.
  ran.code = (*status)->code.value_or(128 + (*status)->signal.value_or(0));
  return ran;
}

// A function-local static, built once on first call even across threads and destroyed at program
// exit, which stops the server.
Feed& Feed::get() {
  static Feed feed;
  return feed;
}

Feed::Feed() {
  fs::path certs = dir_ / "certs";
  www_ = dir_ / "www";
  fs::create_directories(www_);
  // make_certs.sh must leave ca.pem, server.pem and server.key in `certs`; the server start below
  // and `ca_` rely on them.
  if (run({"/bin/bash", (tests_dir() / "make_certs.sh").string(), certs.string()}).code != 0) {
    throw std::runtime_error("make_certs.sh failed");
  }
  ca_ = certs / "ca.pem";
  key_ = dir_ / "keys" / "test.key";
  other_key_ = dir_ / "keys" / "other.key";
  fs::create_directories(dir_ / "keys");
  for (const auto& k : {key_, other_key_}) {
    // Each public key sits beside its secret key with the extension swapped, e.g. keys/test.key
    // gives keys/test.pub.
    fs::path pub = fs::path(k).replace_extension(".pub");
    if (run({"minisign", "-G", "-W", "-p", pub.string(), "-s", k.string()}).code != 0) {
      throw std::runtime_error("minisign -G failed");
    }
  }
  // The configured key is the Base64 of the whole .pub file text, not of the key bytes alone.
  pubkey_ = base64_of(read_file(fs::path(key_).replace_extension(".pub")));

  quarn::sys::Command c;
  c.program = "python3";
  c.args = {(tests_dir() / "feed_server.py").string(), www_.string(), (certs / "server.pem").string(),
            (certs / "server.key").string()};
  c.in = quarn::sys::Stdio::null();
  c.out = quarn::sys::Stdio::piped();
  auto child = quarn::sys::spawn(std::move(c));
  if (!child) throw std::runtime_error("cannot start the feed server: " + child.error());
  server_ = std::move(*child);
  std::string line;
  char ch;
  while (::read(server_.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
  port_ = std::atoi(line.c_str());
  // `atoi` yields 0 for an empty or non-numeric line, so a server that exits or prints nothing is
  // caught here.
  if (port_ <= 0) throw std::runtime_error("the feed server did not start");
}

Feed::~Feed() {
  (void)server_.kill();
  (void)server_.wait();
}

std::string Feed::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

quarn::updater::EngineOptions Feed::options() const {
  quarn::updater::EngineOptions o;
  o.current_version = "0.1.24";
  o.pubkey = pubkey_;
  o.http.ca_file = ca_;
  o.http.connect_timeout = std::chrono::seconds(10);
  o.http.low_speed_time = std::chrono::seconds(20);
  return o;
}

void make_bundle(const fs::path& app, const std::string& version, std::size_t extra_bytes) {
  fs::path contents = app / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources" / "runtime" / "quarn");
  write_file(contents / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "  <key>CFBundleIdentifier</key>\n  <string>dev.quarn.desktop</string>\n"
             "  <key>CFBundleExecutable</key>\n  <string>quarn-desktop</string>\n"
             "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
             "</dict>\n</plist>\n");
  fs::path exe = contents / "MacOS" / "quarn-desktop";
  write_file(exe, "#!/bin/sh\necho quarn " + version + "\n");
  fs::permissions(exe, fs::perms(0755));
  fs::path runtime = contents / "Resources" / "runtime";
  write_file(runtime / "BUILD", version + "+test\n");
  write_file(runtime / "node", "#!/bin/sh\n");
  fs::permissions(runtime / "node", fs::perms(0755));
  write_file(runtime / "quarn" / "cli.mjs", "// quarn " + version + "\n");
  std::error_code ec;
  // An earlier bundle at `app` may already hold the link, and `create_symlink` fails on an
  // existing path.
  fs::remove(runtime / "cli", ec);
  fs::create_symlink("quarn/cli.mjs", runtime / "cli");
  if (extra_bytes > 0) {
    // A fixed seed makes every call write the same payload; the loop fills whole 8-byte words, so
    // a size not divisible by 8 leaves its last bytes zero.
    std::mt19937_64 rng(42);
    std::string data(extra_bytes, '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    write_file(contents / "Resources" / "payload", data);
  }
}

Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  std::error_code ec;
  // A missing root gives an empty map; `symlink_status` counts a dangling link as present.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // `lstat` keeps links unfollowed, and the full `st_mode` puts file type and permissions in the
    // value, so a changed type or mode changes the snapshot.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode)) what += read_file(it->path());
    out[fs::relative(it->path(), root).string()] = std::move(what);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Sorted, so tests can compare with a fixed list whatever order the directory yields.
  std::sort(out.begin(), out.end());
  return out;
}

std::string make_release(const fs::path& app, const std::string& name, std::optional<fs::path> key) {
  Feed& feed = Feed::get();
  fs::path out = feed.www() / name;
  auto r = run({"/bin/bash", (source_dir() / "scripts" / "release.sh").string(), app.string(),
                key.value_or(feed.key()).string(), feed.url(name + "/"), out.string()});
  // Only records a failure; the address is returned even if release.sh failed.
  EXPECT_EQ(r.code, 0) << "release.sh failed";
  return feed.url(name + "/latest.json");
}

void sign(const fs::path& file, const std::string& comment, const fs::path& key, bool legacy) {
  std::vector<std::string> argv{"minisign", "-S", "-s", key.string(), "-m", file.string(), "-x",
                                file.string() + ".minisig", "-t", comment};
  // `-l` is passed only when `legacy` is set.
  if (legacy) argv.push_back("-l");
  ASSERT_EQ(run(argv).code, 0) << "minisign -S failed";
}

std::string base64_of(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full 3-byte group becomes 4 characters.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // One leftover byte gives 2 characters plus "==", two leftover bytes give 3 characters plus "=".
  if (size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += rest == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string write_feed(const std::string& name, const std::string& archive, const std::string& version,
                       const std::string& signature) {
  Feed& feed = Feed::get();
  nlohmann::json entry = {{"url", feed.url(name + "/" + archive)}, {"signature", base64_of(signature)}};
  nlohmann::json doc = {{"version", version}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", nlohmann::json::object()}};
  // Every platform key gets the same archive address and signature, so the release is found
  // whatever platform the engine reports.
  for (const auto& key : quarn::updater::platform_keys()) doc["platforms"][key] = entry;
  write_file(feed.www() / name / "latest.json", doc.dump());
  return feed.url(name + "/latest.json");
}

}  // namespace updater_test
