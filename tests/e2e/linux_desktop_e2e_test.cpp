// Quarn on a Linux desktop, end to end: the built Quarn.app under a real
// window manager (openbox), with the desktop's side of the session bus (a
// notification service, a status-notifier host, a settings portal) played by
// this test. What a person meets there: the window's class and icon as docks
// and window switchers read them, a second launch and a tray click that bring
// the window forward with what their launcher or host sent, and a tray icon
// that can be seen on dark and light panels and follows the colour scheme.
// Runs under a virtual display and a private session bus
// (scripts/test.sh: xvfb-run + dbus-run-session).
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_support/bundle_support.hpp"
#include "e2e_support/user_session.hpp"
#include "daemon/rpc.hpp"
#include "e2e_support/desktop_bus.hpp"
#include "runtime/system_command.hpp"
#include "settings_portal.hpp"
#include "support/support.hpp"
#include "sys/process.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename our own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClass = "dev.quarn.desktop";

std::string xprop(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xprop"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run_captured(argv);
  return out && out->status == 0 ? out->out : std::string();
}

// The window ids after "window id # " (xprop's form), in order.
std::vector<std::string> window_ids(const std::string& text) {
  std::vector<std::string> out;
  auto at = text.find('#');
  if (at == std::string::npos) return out;
  std::regex id("0x[0-9a-f]+");
  std::string rest = text.substr(at);
  for (std::sregex_iterator it(rest.begin(), rest.end(), id), end; it != end; ++it) out.push_back(it->str());
  return out;
}

// The value after " = " of a one-line property, or "" when it is not set.
std::string value_of(const std::string& line) {
  auto at = line.find(" = ");
  if (at == std::string::npos) return {};
  std::string v = line.substr(at + 3);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

std::vector<std::string> client_windows() { return window_ids(xprop({"-root", "_NET_CLIENT_LIST"})); }
std::string active_window() {
  auto ids = window_ids(xprop({"-root", "_NET_ACTIVE_WINDOW"}));
  return ids.empty() ? std::string() : ids.front();
}

// The client window whose WM_CLASS is `cls`'s.
std::optional<std::string> window_of_class(const std::string& cls) {
  for (const auto& id : client_windows())
    if (xprop({"-id", id, "WM_CLASS"}).find("\"" + cls + "\"") != std::string::npos) return id;
  return std::nullopt;
}

// The window's user time as a window manager reads it: from the window
// named by _NET_WM_USER_TIME_WINDOW when that one has it (GTK keeps later
// changes there), else from the window itself.
std::string user_time(const std::string& id) {
  auto holder = window_ids(xprop({"-id", id, "_NET_WM_USER_TIME_WINDOW"}));
  std::string held = holder.empty() ? "" : value_of(xprop({"-id", holder.front(), "_NET_WM_USER_TIME"}));
  return held.empty() ? value_of(xprop({"-id", id, "_NET_WM_USER_TIME"})) : held;
}

// The display, for what xprop cannot do: the server's time, and activating a
// window as a pager does (so that Quarn starts from behind another window).
class X {
 public:
  X() : d_(XOpenDisplay(nullptr)) {}
  ~X() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The server's time now: the stamp of a property change made for it.
  std::uint32_t now() {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w, PropertyChangeMask);
    Atom a = XInternAtom(d_, "QUARN_TEST_TIME", False);
    XChangeProperty(d_, w, a, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent ev;
    XWindowEvent(d_, w, PropertyChangeMask, &ev);
    XDestroyWindow(d_, w);
    XFlush(d_);
    return static_cast<std::uint32_t>(ev.xproperty.time);
  }
  void activate(const std::string& id) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(std::stoul(id, nullptr, 16));
    ev.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager: the user asked
    ev.xclient.data.l[1] = static_cast<long>(now());
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d_);
  }

 private:
  Display* d_;
};

// WCAG contrast of two grey levels (0..255).
double contrast(double a, double b) {
  auto lum = [](double v) {
    v /= 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  double la = lum(a) + 0.05, lb = lum(b) + 0.05;
  return la > lb ? la / lb : lb / la;
}

struct Icon {
  int w = 0, h = 0;
  std::vector<std::array<double, 4>> px;  // r, g, b, alpha 0..1
};
std::optional<Icon> load_png(const fs::path& path) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pb) return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  Icon icon;
  icon.w = gdk_pixbuf_get_width(rgba);
  icon.h = gdk_pixbuf_get_height(rgba);
  const guchar* p = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int y = 0; y < icon.h; ++y)
    for (int x = 0; x < icon.w; ++x) {
      const guchar* c = p + y * stride + x * 4;
      icon.px.push_back({double(c[0]), double(c[1]), double(c[2]), c[3] / 255.0});
    }
  g_object_unref(rgba);
  return icon;
}
// How many pixels of the icon drawn on a panel of grey `panel` stand out from
// the panel with a contrast of at least 3:1 (the least for shapes that must
// be seen).
int seen_on(const Icon& icon, double panel) {
  int n = 0;
  for (const auto& c : icon.px) {
    double grey = (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) * c[3] + panel * (1 - c[3]);
    n += contrast(grey, panel) >= 3.0;
  }
  return n;
}

constexpr double kDarkPanel = 0x1d, kLightPanel = 0xf6;

class LinuxDesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = build_dir() / "Quarn.app";
    auto build = bundled_build(app_ / "Contents/Resources/runtime");
    if (!build) GTEST_SKIP() << "the bundle at " << app_ << " has no agent or no daemon yet";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    build_ = *build;
    ASSERT_TRUE(x_.ok());
    desktop_.emplace();
    ASSERT_TRUE(desktop_->ok()) << "no session bus";
    portal_.emplace(0);
    ASSERT_TRUE(portal_->ok());
    // The window manager, unless the display has one.
    if (xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") == std::string::npos) {
      sys::Command wm;
      wm.program = "/usr/bin/openbox";
      wm.args = {"--sm-disable"};
      wm.env = {{"HOME", tmp_.path().string()}, {"XDG_CONFIG_HOME", (tmp_ / "config").string()}};
      wm.in = sys::Stdio::null();
      wm.out = sys::Stdio::null();
      wm.err = sys::Stdio::null();
      auto started = sys::spawn(std::move(wm));
      ASSERT_TRUE(started) << started.error();
      wm_.emplace(std::move(*started));
      ASSERT_TRUE(poll_until([] { return xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                             20s));
    }
  }
  void TearDown() override {
    for (auto* c : {&second_, &other_, &app_process_})
      if (*c) {
        (void)(*c)->kill(SIGKILL);
        (void)(*c)->wait();
      }
    stop_daemons(home_, {});
    end_processes_on(tmp_.path());
    if (wm_) {
      (void)wm_->kill(SIGTERM);
      if (auto st = wm_->wait_for(10s); !st || !*st) (void)wm_->kill(SIGKILL);
      (void)wm_->wait();
    }
  }

  Result<sys::Child> start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra) {
    sys::Command cmd;
    cmd.program = app_ / "Contents/MacOS/quarn-desktop";
    cmd.args = std::move(args);
    cmd.env = session_.env();
    cmd.env.emplace_back("QUARN_HOME", home_.string());
    cmd.env.insert(cmd.env.end(), extra.begin(), extra.end());
    cmd.env_remove = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
    cmd.in = sys::Stdio::null();
    return sys::spawn(std::move(cmd));
  }
  void launch(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto child = start(std::move(args), std::move(extra));
    ASSERT_TRUE(child.has_value()) << child.error();
    app_process_.emplace(std::move(*child));
  }
  // The daemon of this build, once it answers.
  std::optional<PingInfo> our_daemon(std::chrono::seconds limit = 60s) {
    std::optional<PingInfo> info;
    poll_until([&] {
      info = ping_in(home_);
      return info && info->port && info->build == build_;
    }, limit);
    return info && info->build == build_ ? info : std::nullopt;
  }
  // A plain X client that takes the focus from Quarn's window.
  std::string other_window() {
    if (!other_) {
      sys::Command cmd;
      cmd.program = "/usr/bin/xmessage";
      cmd.args = {"-name", "quarn-e2e-other", "another program"};
      cmd.in = sys::Stdio::null();
      cmd.out = sys::Stdio::null();
      cmd.err = sys::Stdio::null();
      auto c = sys::spawn(std::move(cmd));
      EXPECT_TRUE(c) << c.error();
      if (!c) return {};
      other_.emplace(std::move(*c));
    }
    std::optional<std::string> id;
    poll_until([&] { return (id = window_of_class("quarn-e2e-other")).has_value(); }, 20s);
    return id.value_or("");
  }

  TempDir tmp_;
  UserFolders session_{tmp_.path(), tmp_.path()};
  fs::path home_ = tmp_ / "h";
  fs::path app_;
  std::string build_;
  X x_;
  std::optional<Desktop> desktop_;
  std::optional<SettingsPortal> portal_;
  std::optional<sys::Child> wm_, app_process_, second_, other_;
};

// The window docks and switchers see: its class is the desktop entry's
// StartupWMClass and it carries the application icon. A launch from a
// launcher gives the window the launcher's startup identity and time, and
// the identity goes no further (the daemon's environment has none); a second
// launch from behind another window hands its own identity over, and the
// window comes forward with it; so does a click in the tray menu with its
// time.
TEST_F(LinuxDesktopE2E, TheWindowIsKnownByItsEntryAndComesForwardWithWhatItsLauncherSent) {
  const std::uint32_t t1 = x_.now();
  const std::string first_id = "quarn-e2e-first_TIME" + std::to_string(t1);
  launch({}, {{"DESKTOP_STARTUP_ID", first_id}});
  auto daemon = our_daemon();
  ASSERT_TRUE(daemon) << "no daemon of build " << build_;
  std::optional<std::string> win;
  ASSERT_TRUE(poll_until([&] { return (win = window_of_class(kClass)).has_value(); }, 60s)) << "no Quarn window";

  EXPECT_EQ(value_of(xprop({"-id", *win, "WM_CLASS"})), "\"dev.quarn.desktop\", \"dev.quarn.desktop\"");
  // The group's leader (what some window managers group by) says the same.
  auto leader = window_ids(xprop({"-id", *win, "WM_CLIENT_LEADER"}));
  ASSERT_FALSE(leader.empty());
  EXPECT_EQ(value_of(xprop({"-id", leader.front(), "WM_CLASS"})), "\"dev.quarn.desktop\", \"dev.quarn.desktop\"");
  fs::path entry = tmp_ / "data/applications/dev.quarn.desktop.desktop";
  ASSERT_TRUE(poll_until([&] { return fs::exists(entry); }, 20s));
  EXPECT_NE(read_file(entry).find("\nStartupWMClass=dev.quarn.desktop\n"), std::string::npos) << read_file(entry);
  std::string icon = xprop({"-len", "10000000", "-id", *win, "_NET_WM_ICON"});
  for (const char* size : {"Icon (32 x 32):", "Icon (128 x 128):", "Icon (256 x 256):"})
    EXPECT_NE(icon.find(size), std::string::npos) << size << " missing in:\n" << icon.substr(0, 300);

  // The launcher's identity reached the window, and no child of Quarn's.
  EXPECT_EQ(value_of(xprop({"-id", *win, "_NET_STARTUP_ID"})), "\"" + first_id + "\"");
  EXPECT_EQ(user_time(*win), std::to_string(t1));
  ASSERT_TRUE(daemon->pid);
  std::string environ = read_file("/proc/" + std::to_string(*daemon->pid) + "/environ");
  ASSERT_FALSE(environ.empty());
  EXPECT_EQ(environ.find("DESKTOP_STARTUP_ID="), std::string::npos);
  EXPECT_EQ(environ.find("XDG_ACTIVATION_TOKEN="), std::string::npos);

  // Another program takes the focus; a second launch brings Quarn forward.
  std::string other = other_window();
  ASSERT_FALSE(other.empty());
  x_.activate(other);
  ASSERT_TRUE(poll_until([&] { return active_window() == other; }, 20s)) << active_window();
  const std::uint32_t t2 = x_.now();
  const std::string second_id = "quarn-e2e-second_TIME" + std::to_string(t2);
  auto second = start({}, {{"DESKTOP_STARTUP_ID", second_id}});
  ASSERT_TRUE(second) << second.error();
  second_.emplace(std::move(*second));
  auto ended = second_->wait_for(30s);
  ASSERT_TRUE(ended && *ended) << "the second launch did not end";
  EXPECT_TRUE((*ended)->success());
  ASSERT_TRUE(poll_until([&] { return active_window() == *win; }, 20s)) << "active: " << active_window();
  EXPECT_EQ(value_of(xprop({"-id", *win, "_NET_STARTUP_ID"})), "\"" + second_id + "\"");
  EXPECT_EQ(user_time(*win), std::to_string(t2));
  EXPECT_EQ(window_of_class(kClass), win) << "no second window";

  // The tray host's click carries its time to the window.
  x_.activate(other);
  ASSERT_TRUE(poll_until([&] { return active_window() == other; }, 20s));
  ASSERT_TRUE(poll_until([&] { return desktop_->item().has_value(); }, 20s));
  const std::uint32_t t3 = x_.now();
  ASSERT_TRUE(desktop_->click_menu("Open Quarn", t3));
  ASSERT_TRUE(poll_until([&] { return active_window() == *win; }, 20s)) << "active: " << active_window();
  EXPECT_EQ(user_time(*win), std::to_string(t3));
}

// The tray icon as a host reads it (the item's icon file): before the portal
// has said anything, and with "no preference", a light glyph with a dark
// outline that stands out on dark and light panels alike, covering the
// glyph's own shape; a switch to dark gives a light glyph, one to light a
// dark glyph, each seen on its panel.
TEST_F(LinuxDesktopE2E, TheTrayIconIsSeenOnDarkAndLightPanelsAndFollowsTheColourScheme) {
  desktop_->forget_item();
  launch({"--autostart"});
  ASSERT_TRUE(poll_until([&] { return desktop_->item().has_value(); }, 60s)) << "no tray item";
  auto icon_file = [&] { return desktop_->item_property("IconName").value_or(""); };
  ASSERT_TRUE(poll_until([&] { return icon_file().ends_with("-icon-outline.png"); }, 20s)) << icon_file();
  ASSERT_TRUE(poll_until([&] { return portal_->reads() > 0; }, 20s)) << "the portal was never asked";

  auto template_icon = load_png(source_dir() / "icons/tray.png");
  ASSERT_TRUE(template_icon);
  // The template alone (black) cannot be seen on a dark panel: the test can
  // tell the fault it is about.
  EXPECT_LT(seen_on(*template_icon, kDarkPanel), 10);

  auto outline = load_png(icon_file());
  ASSERT_TRUE(outline);
  ASSERT_EQ(outline->w, template_icon->w);
  ASSERT_EQ(outline->h, template_icon->h);
  EXPECT_GE(seen_on(*outline, kDarkPanel), 100);
  EXPECT_GE(seen_on(*outline, kLightPanel), 100);
  // The glyph keeps its shape: where the template is drawn, the icon is
  // drawn in the glyph's light colour.
  for (std::size_t i = 0; i < outline->px.size(); ++i)
    if (template_icon->px[i][3] >= 0.9) {
      EXPECT_GE(outline->px[i][3], 0.9) << i;
      EXPECT_GE(outline->px[i][0], 200) << i;
    }

  struct Step {
    std::uint32_t scheme;
    const char* file;
    double panel;
  } steps[] = {{1, "-icon-dark.png", kDarkPanel}, {2, "-icon-light.png", kLightPanel}, {0, "-icon-outline.png", kDarkPanel}};
  for (const auto& s : steps) {
    portal_->set_scheme(s.scheme);
    ASSERT_TRUE(poll_until([&] { return icon_file().ends_with(s.file); }, 20s)) << s.scheme << ": " << icon_file();
    auto drawn = load_png(icon_file());
    ASSERT_TRUE(drawn);
    EXPECT_GE(seen_on(*drawn, s.panel), 100) << s.file;
    // The same shape: drawn exactly where the template is (the outline adds
    // to it; the plain glyphs neither add nor take away).
    for (std::size_t i = 0; i < drawn->px.size(); ++i) {
      if (s.scheme != 0) {
        EXPECT_NEAR(drawn->px[i][3], template_icon->px[i][3], 0.01) << s.file << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::testing
