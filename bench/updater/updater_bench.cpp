// The update engine against the tools a person would use by hand, on the
// same 100 MB release served over HTTPS on 127.0.0.1:
//
//   engine:  check the feed, download (hashing as the bytes arrive), verify,
//            unpack safely and swap the bundle in (one child process)
//   tools:   curl --cacert, then minisign -V, then tar xzf (one shell)
//
// Each side runs in a child process so that its wall time and its memory
// peak (ru_maxrss from wait4) are its own. Median of RUNS (default 3).
//
// Usage: bench_updater [MEGABYTES] [RUNS]
//        bench_updater --engine FEED BUNDLE CA PUBKEY   (the engine's child)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "updater/engine.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// One child's wall time in seconds, its peak resident size from wait4's ru_maxrss (kilobytes on
// Linux), and its exit status; status stays -1 when the spawn itself fails.
struct Outcome {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Spawns argv[0] through a PATH search, optionally with standard output sent to out_file (created
// or truncated, mode 0644), and waits for it. The clock starts before the spawn, so process
// start-up is part of the measured time.
Outcome run(const std::vector<std::string>& argv, const char* out_file = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_file) posix_spawn_file_actions_addopen(&actions, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Outcome o;
  // A failed spawn returns the default Outcome, whose status of -1 makes every must() check on it
  // fail.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return o;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.max_rss_kb = usage.ru_maxrss;
  // A child killed by a signal gets 128 plus the signal number, as a shell reports it, so that
  // case is never a zero status.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// Returns an empty string when the file is missing or still empty, which is what the port-file
// polling loop waits on.
std::string read_line(const fs::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  return line;
}

// Ends the whole benchmark with exit status 1 on the first failed step.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_updater: %s failed\n", what);
    std::exit(1);
  }
}

// Runs in the child started by main with --engine: argv[2] is the feed URL, argv[3] the bundle to
// install into, argv[4] the CA file and argv[5] the base64 public key. The current version is set
// below the 0.2.0 that the test bundle declares.
int engine_child(char** argv) {
  quarn::updater::EngineOptions o;
  o.current_version = "0.1.24";
  o.http.ca_file = argv[4];
  o.pubkey = argv[5];
  auto found = quarn::updater::check_feed(argv[2], o);
  // A failed check and a check that finds no release both exit with 1.
  if (!found || !*found) return 1;
  auto st = quarn::updater::install_release(**found, argv[3], o);
  if (!st) std::fprintf(stderr, "%s\n", st.error().c_str());
  return st ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is taken only for --engine followed by exactly four arguments.
  if (argc == 6 && std::string(argv[1]) == "--engine") return engine_child(argv);
  long megabytes = argc > 1 ? std::atol(argv[1]) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* src_env = std::getenv("QUARN_SOURCE_DIR");
  fs::path src = src_env ? src_env : QUARN_SOURCE_DIR_DEFAULT;
  // The benchmark's own executable, spawned again below in --engine mode.
  fs::path self = fs::canonical("/proc/self/exe");

  char tmpl[] = "/tmp/quarn-bench-updater.XXXXXX";
  must(mkdtemp(tmpl), "mkdtemp");
  fs::path dir = tmpl;
  fs::path www = dir / "www", certs = dir / "certs", app = dir / "src" / "Quarn.app";

  // The release: a bundle whose payload does not compress.
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Resources/runtime/quarn");
  {
    std::ofstream(app / "Contents/Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>dev.quarn.desktop</string>"
           "<key>CFBundleExecutable</key><string>quarn-desktop</string>"
           "<key>CFBundleShortVersionString</key><string>0.2.0</string></dict></plist>\n";
    std::ofstream(app / "Contents/MacOS/quarn-desktop") << "#!/bin/sh\n";
    std::ofstream(app / "Contents/Resources/runtime/node") << "#!/bin/sh\n";
    std::ofstream(app / "Contents/Resources/runtime/quarn/cli.mjs") << "//\n";
    fs::permissions(app / "Contents/MacOS/quarn-desktop", fs::perms(0755));
  }
  std::string payload = (app / "Contents/Resources/payload").string();
  // megabytes << 20 turns MiB into bytes, e.g. 100 << 20 = 104857600. Random bytes do not
  // compress, so the archive stays about as large as the payload.
  must(run({"head", "-c", std::to_string(megabytes << 20), "/dev/urandom"}, payload.c_str()).status == 0, "payload");
  must(run({"bash", (src / "tests/updater/make_certs.sh").string(), certs.string()}).status == 0, "certificates");
  // Generates a key pair without a password (-W); the tool's output is discarded.
  must(run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}, "/dev/null").status == 0,
       "key");

  // The feed server prints its port on its first line.
  fs::path port_file = dir / "port";
  pid_t server = 0;
  {
    std::string py = (src / "tests/updater/feed_server.py").string(), root = www.string(),
                cert = (certs / "server.pem").string(), key = (certs / "server.key").string();
    fs::create_directories(www);
    char* args[] = {const_cast<char*>("python3"), py.data(), root.data(), cert.data(), key.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's standard output goes to port_file, and the loop below polls it every 20 ms for
    // up to 20 s until the first line, the port, appears.
    posix_spawn_file_actions_addopen(&actions, 1, port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    must(posix_spawnp(&server, "python3", &actions, nullptr, args, environ) == 0, "feed server");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_line(port_file).empty() && std::chrono::steady_clock::now() < deadline) usleep(20000);
  std::string base = "https://127.0.0.1:" + read_line(port_file) + "/";
  // Publishes the bundle into www/r, the folder the feed server serves, under the base URL plus
  // r/.
  must(run({"bash", (src / "scripts/release.sh").string(), app.string(), (dir / "k.key").string(), base + "r/",
            (www / "r").string()},
           "/dev/null")
               .status == 0,
       "release.sh");
  std::string archive_name;
  // The archive is the file with a .gz extension; if there were several, the last one iterated
  // would be kept.
  for (const auto& e : fs::directory_iterator(www / "r")) {
    if (e.path().extension() == ".gz") archive_name = e.path().filename().string();
  }
  std::string pubkey_b64;
  {
    // run can only redirect output to a file, so base64 writes into a temporary file that is read
    // back and then removed.
    char b64[] = "/tmp/quarn-bench-b64.XXXXXX";
    int fd = mkstemp(b64);
    close(fd);
    run({"base64", "-w0", (dir / "k.pub").string()}, b64);
    pubkey_b64 = read_line(b64);
    fs::remove(b64);
  }
  std::string pub_line;
  {
    // The second line of the public key file is the key itself; the first is its comment line.
    std::ifstream f(dir / "k.pub");
    std::getline(f, pub_line);
    std::getline(f, pub_line);
  }

  std::vector<Outcome> engine, tools;
  // Each run installs into fresh folders that are removed afterwards, so no run can find the
  // previous run's files.
  for (int i = 0; i < runs; ++i) {
    fs::path apps = dir / ("apps" + std::to_string(i));
    fs::create_directories(apps / "Quarn.app");
    Outcome e = run({self.string(), "--engine", base + "r/latest.json", (apps / "Quarn.app").string(),
                     (certs / "ca.pem").string(), pubkey_b64});
    must(e.status == 0, "engine install");
    engine.push_back(e);

    fs::path manual = dir / ("manual" + std::to_string(i));
    fs::create_directories(manual);
    std::string file = (manual / archive_name).string();
    // set -e makes bash stop at the first failing step with a nonzero status. The archive is
    // checked against the signature published beside it in www/r.
    std::string script = "set -e; curl -sS --fail --cacert '" + (certs / "ca.pem").string() + "' -o '" + file +
                         "' '" + base + "r/" + archive_name + "'; minisign -V -q -P '" + pub_line + "' -m '" + file +
                         "' -x '" + (www / "r" / archive_name).string() + ".minisig'; tar xzf '" + file + "' -C '" +
                         manual.string() + "'";
    Outcome t = run({"bash", "-c", script});
    must(t.status == 0, "curl + minisign + tar");
    tools.push_back(t);
    fs::remove_all(apps);
    fs::remove_all(manual);
  }
  // The feed server runs for all of the runs and is stopped only after the last one.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  // Sorts a copy by the given member and takes the upper middle element: index 1 for 3 runs, index
  // 2 for 4. Time and memory are sorted separately, so their medians can come from different runs.
  auto median = [](std::vector<Outcome> v, auto field) {
    std::sort(v.begin(), v.end(), [&](const Outcome& a, const Outcome& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  double es = median(engine, &Outcome::seconds), ts = median(tools, &Outcome::seconds);
  long em = median(engine, &Outcome::max_rss_kb), tm = median(tools, &Outcome::max_rss_kb);
  std::printf("release: %ld MiB payload, %d runs (median)\n", megabytes, runs);
  std::printf("%-34s %8.2f s  peak %7.1f MiB\n", "engine (feed+download+verify+unpack+swap)", es, em / 1024.0);
  std::printf("%-34s %8.2f s  peak %7.1f MiB\n", "curl + minisign -V + tar xzf", ts, tm / 1024.0);
  // For example, 12 s for the engine against 10 s for the tools prints 1.20.
  std::printf("ratio engine / tools: %.2f (target <= 1.20)\n", es / ts);
  return 0;
}
