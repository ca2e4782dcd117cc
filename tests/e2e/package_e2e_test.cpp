// The Debian package end to end, as a person installs it: scripts/package.sh
// makes quarn-desktop_VERSION_ARCH.deb from the built Quarn.app, apt installs
// it, /opt/Quarn.app starts under the virtual display and signs its window in
// on the reference daemon, learns of a release from an HTTPS feed and says
// that the package manager updates it, and a purge leaves nothing of the
// package behind while the user's data stays. A leftover install of an
// earlier run is purged first. Needs root (apt); runs under a virtual display
// and a private session bus (scripts/test.sh: xvfb-run + dbus-run-session).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "e2e_support/bundle_support.hpp"
#include "e2e_support/user_session.hpp"
#include "daemon/rpc.hpp"
#include "e2e_support/desktop_bus.hpp"
#include "runtime/system_command.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"
#include "updater_fixture.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

const fs::path kBundle = "/opt/Quarn.app";
const fs::path kEntry = "/usr/share/applications/dev.quarn.desktop.desktop";
const std::string kManaged = "Quarn was installed by your package manager. Update it there.";

CommandOutput sh(const std::string& script) {
  auto out = run_captured({"/bin/sh", "-c", script});
  return out ? *out : CommandOutput{-1, "", out.error()};
}

bool package_known() {
  return sh("dpkg-query -W -f='${Status}' quarn-desktop 2>/dev/null").out.find("not-installed") == std::string::npos &&
         sh("dpkg-query -W quarn-desktop >/dev/null 2>&1").status == 0;
}

// The local ends of established connections to 127.0.0.1:`port`: only the
// window's web view talks TCP to the daemon.
std::set<std::string> clients_of(std::uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (remote == want && state == "01") out.insert(local);
  }
  return out;
}

std::string plist_string(const fs::path& plist, const std::string& key) {
  std::string text = read_file(plist);
  auto at = text.find("<key>" + key + "</key>");
  if (at == std::string::npos) return {};
  auto open = text.find("<string>", at), close = text.find("</string>", at);
  return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 8, close - open - 8);
}

class PackageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    built_ = build_dir() / "Quarn.app";
    auto build = bundled_build(built_ / "Contents/Resources/runtime");
    if (!build) GTEST_SKIP() << "the bundle at " << built_ << " has no agent or no daemon yet";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    build_ = *build;
    version_ = plist_string(built_ / "Contents/Info.plist", "CFBundleShortVersionString");
    ASSERT_FALSE(version_.empty());
    desktop_.emplace();
    ASSERT_TRUE(desktop_->ok()) << "no session bus";

    // What an earlier run left: its programs, then its package.
    end_processes_on(kBundle);
    if (package_known()) {
      auto purged = sh("dpkg --purge quarn-desktop 2>&1");
      ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    }
    ASSERT_FALSE(fs::exists(kBundle)) << kBundle << " is there without the package";

    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    ASSERT_TRUE(curl && curl->cainfo) << "libcurl has no default CA bundle";
    system_store_ = curl->cainfo;
    write_file(store_, read_file(system_store_) + "\n" + read_file(updater_test::Feed::get().ca()));
  }
  void TearDown() override {
    if (app_process_) {
      (void)app_process_->kill(SIGKILL);
      (void)app_process_->wait();
    }
    stop_daemons(home_, {});
    end_processes_on(tmp_.path());
    end_processes_on(kBundle);
    if (fs::exists(kBundle) || package_known()) (void)sh("dpkg --purge quarn-desktop >/dev/null 2>&1");
  }

  // A release of this program one version on, on the test feed; its address.
  std::string next_release() {
    auto dot = version_.rfind('.');
    std::string next = version_.substr(0, dot + 1) + std::to_string(std::stoi(version_.substr(dot + 1)) + 1);
    next_ = next;
    fs::path bundle = tmp_ / "release/Quarn.app";
    fs::create_directories(bundle.parent_path());
    EXPECT_EQ(sh("cp -a '" + built_.string() + "' '" + bundle.string() + "'").status, 0);
    fs::path plist = bundle / "Contents/Info.plist";
    std::string text = read_file(plist);
    for (auto at = text.find("<string>" + version_ + "</string>"); at != std::string::npos;
         at = text.find("<string>" + version_ + "</string>", at + 1))
      text.replace(at, version_.size() + 17, "<string>" + next + "</string>");
    fs::remove(plist);
    write_file(plist, text);
    return updater_test::make_release(bundle, "next", fs::path(QUARN_SIGNING_SECRET));
  }

  // Starts the installed program in a mount namespace of its own in which
  // the system's CA store also holds the feed's test authority.
  void launch(const std::string& feed) {
    sys::Command cmd;
    cmd.program = "/usr/bin/unshare";
    cmd.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$2\"",
                store_.string(), system_store_.string(), (kBundle / "Contents/MacOS/quarn-desktop").string()};
    cmd.env = session_.env();
    cmd.env.emplace_back("QUARN_HOME", home_.string());
    cmd.env.emplace_back("QUARN_UPDATE_FEED", feed);
    cmd.env_remove = {"QUARN_UPDATE_AUTOINSTALL", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
    cmd.in = sys::Stdio::null();
    auto child = sys::spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error();
    app_process_.emplace(std::move(*child));
  }

  TempDir tmp_;
  UserFolders session_{tmp_.path(), tmp_.path(), {"out"}};
  fs::path home_ = tmp_ / "h";
  fs::path built_, store_ = tmp_ / "ca-certificates.crt", system_store_;
  std::string build_, version_, next_;
  std::optional<Desktop> desktop_;
  std::optional<sys::Child> app_process_;
};

TEST_F(PackageE2E, InstallRunSignInLeaveUpdatesToTheManagerAndPurge) {
  // The package.
  auto made = sh("bash '" + (source_dir() / "scripts/package.sh").string() + "' '" + build_dir().string() + "' '" +
                 (tmp_ / "out").string() + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string name = "quarn-desktop_" + version_ + "_amd64.deb";
  ASSERT_TRUE(fs::exists(tmp_ / "out" / name)) << made.out;

  // apt installs it from the file; its dependencies are on this machine.
  auto installed = sh("cd '" + (tmp_ / "out").string() +
                      "' && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./" + name +
                      " 2>&1");
  ASSERT_EQ(installed.status, 0) << installed.out;
  ASSERT_TRUE(package_known());
  auto depends = sh("dpkg-query -W -f='${Depends}' quarn-desktop").out;
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libnotify4", "libcurl",
                          "libsodium", "libarchive", "python3"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " not in: " << depends;

  // What it placed: the bundle (root's, marked), the entry, the icons.
  const fs::path exe = kBundle / "Contents/MacOS/quarn-desktop";
  ASSERT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::is_regular_file(kBundle / "Contents/Resources/package-managed"));
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u) << "writable by group or others";
  std::string entry = read_file(kEntry);
  EXPECT_NE(entry.find("\nExec=/opt/Quarn.app/Contents/MacOS/quarn-desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=dev.quarn.desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=dev.quarn.desktop\n"), std::string::npos) << entry;
  for (const char* size : {"32x32", "128x128", "256x256", "512x512"})
    EXPECT_TRUE(fs::exists(fs::path("/usr/share/icons/hicolor") / size / "apps/dev.quarn.desktop.png")) << size;

  // It runs: the daemon of its runtime, a window signed in on its page (the
  // signed-in page holds its event stream open).
  launch(next_release());
  std::optional<PingInfo> info;
  ASSERT_TRUE(poll_until([&] {
    info = ping_in(home_);
    return info && info->port && info->build == build_;
  }, 60s)) << "no daemon of build " << build_;
  std::vector<std::set<std::string>> looks;
  ASSERT_TRUE(poll_until([&] {
    looks.push_back(clients_of(*info->port));
    if (looks.size() < 3) return false;
    std::set<std::string> held = looks[looks.size() - 1];
    for (auto l = looks.end() - 3; l != looks.end(); ++l)
      for (auto it = held.begin(); it != held.end();) it = l->count(*it) ? std::next(it) : held.erase(it);
    return !held.empty();
  }, 60s, 1s)) << "the window's page never held a connection to the daemon";

  // The periodic check finds the release; the copy says where to update it
  // and offers no install.
  ASSERT_TRUE(poll_until([&] {
    for (const auto& p : desktop_->posted())
      if (p.summary == "Quarn " + next_ + " is ready") return true;
    return false;
  }, 90s)) << "no release notice";
  for (const auto& p : desktop_->posted())
    if (p.summary == "Quarn " + next_ + " is ready") {
      EXPECT_EQ(p.body, kManaged);
    }
  ASSERT_TRUE(desktop_->item());
  for (const auto& label : desktop_->menu_labels()) EXPECT_FALSE(label.starts_with("Restart to Update")) << label;
  EXPECT_FALSE(fs::exists(tmp_ / "data/applications/dev.quarn.desktop.desktop"))
      << "the package's entry serves; one of the user's would outlive the package";

  // Purged, nothing of the package is left; the user's data stays.
  (void)app_process_->kill(SIGTERM);
  (void)app_process_->wait_for(10s);
  (void)app_process_->kill(SIGKILL);
  (void)app_process_->wait();
  app_process_.reset();
  stop_daemons(home_, {});
  end_processes_on(kBundle);
  auto purged = sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quarn-desktop 2>&1");
  ASSERT_EQ(purged.status, 0) << purged.out;
  EXPECT_FALSE(package_known());
  EXPECT_FALSE(fs::exists(kBundle)) << purged.out;
  EXPECT_FALSE(fs::exists(kEntry));
  for (const char* size : {"32x32", "128x128", "256x256", "512x512"})
    EXPECT_FALSE(fs::exists(fs::path("/usr/share/icons/hicolor") / size / "apps/dev.quarn.desktop.png")) << size;
  EXPECT_FALSE(fs::is_empty(home_)) << "the daemon's home went with the package";
  EXPECT_TRUE(fs::exists(tmp_ / "data/dev.quarn.desktop")) << "the web data went with the package";
}

}  // namespace
}  // namespace quarn::testing
