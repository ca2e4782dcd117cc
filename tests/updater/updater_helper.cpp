// A separate process for the updater's fault and concurrency tests.
//
//   updater_helper install FEED BUNDLE CA PUBKEY STAGE N
//       checks FEED and installs the release over BUNDLE; at the N-th report
//       of STAGE (downloading, extracting, exchanged; "none": never) the
//       process kills itself with SIGKILL, as a crash or a kill would.
//   updater_helper --install-update ARCHIVE BUNDLE
//       the administrator step's install mode, as quarn-desktop runs it, with
//       the key QUARN_TEST_PUBKEY and version 0.1.24; the bundle it "runs
//       from" is QUARN_TEST_OWN_BUNDLE when set, else BUNDLE.
//   updater_helper count HOME GO
//       waits for the file GO, counts once in HOME and prints the identifier.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "updater/count.hpp"
#include "updater/engine.hpp"
#include "updater/privileged.hpp"

using namespace quarn::updater;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install" && argc == 8) {
    EngineOptions o;
    o.current_version = "0.1.24";
    o.http.ca_file = argv[4];
    o.pubkey = argv[5];
    std::string stop = argv[6];
    long n = std::stol(argv[7]), seen = 0;
    o.on_stage = [&](Stage s) {
      const char* name = s == Stage::Downloading ? "downloading"
                         : s == Stage::Extracting ? "extracting"
                         : s == Stage::Exchanged  ? "exchanged"
                                                  : "verified";
      if (stop == name && ++seen == n) raise(SIGKILL);
    };
    auto found = check_feed(argv[2], o);
    if (!found || !*found) {
      std::printf("no release: %s\n", found ? "none" : found.error().c_str());
      return 1;
    }
    auto st = install_release(**found, argv[3], o);
    std::printf("%s\n", st ? "installed" : st.error().c_str());
    return st ? 0 : 1;
  }
  if (mode == kInstallFlag) {
    PrivilegedOptions o;
    o.current_version = "0.1.24";
    const char* key = std::getenv("QUARN_TEST_PUBKEY");
    o.pubkey = key ? key : "";
    const char* own = std::getenv("QUARN_TEST_OWN_BUNDLE");
    o.own_bundle = own ? own : (argc > 3 ? argv[3] : "");
    return install_main({argv + 2, argv + argc}, o);
  }
  if (mode == "count" && argc == 4) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(argv[3])) {
      if (std::chrono::steady_clock::now() > deadline) return 2;
      std::this_thread::yield();
    }
    auto c = count_now_in(argv[2], "0.1.24", true, true, "12");
    std::printf("%s\n", c ? c->id.c_str() : "none");
    return c ? 0 : 1;
  }
  std::fprintf(stderr, "usage: updater_helper install FEED BUNDLE CA PUBKEY STAGE N | count HOME GO\n");
  return 2;
}
