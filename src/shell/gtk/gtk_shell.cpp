#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "adopt/web_data.hpp"
#include "shell/core.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/files.hpp"
#include "util/thread.hpp"

namespace quarn::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHandlerName = "quarn";

// 128 random bits, hex: the token that only the top frame's bridge script
// knows, so that a frame posting to the message handler directly is refused.
std::string random_token() {
  unsigned char bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The script the shell puts into every top-level page before the page's own
// scripts: the bridge and the drag regions. Frames do not get it.
//
// The token must stay out of reach of page script, which may replace any
// global and any prototype member (a getter on Object.prototype.toJSON sees
// every object JSON.stringify is given). So the builtins are taken before
// the page runs, and the token never sits in an object: the message text is
// joined from string primitives, and only the page's own arguments (and the
// command name as a string primitive) go through stringify.
std::string bridge_script(const std::string& token) {
  return R"JS((function () {
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
         std::string(kHandlerName) + R"JS(;
  if (!h) return;
  var post = h.postMessage.bind(h);
  var parse = JSON.parse, stringify = JSON.stringify, toString = String;
  var head = '{"t":")JS" + token + R"JS(","c":';
  function invoke(name, args) {
    var msg;
    try {
      var a = stringify(args === undefined ? {} : args);
      if (typeof a !== "string") a = "null";
      msg = head + stringify(toString(name)) + ',"a":' + a + "}";
    } catch (e) {
      return Promise.reject(toString(e));
    }
    return post(msg).then(function (r) {
      var o = parse(r);
      if (Object.prototype.hasOwnProperty.call(o, "err")) throw o.err;
      return o.ok;
    });
  }
  Object.defineProperty(window, "__QUARN_IPC__", {
    value: Object.freeze({invoke: invoke}), writable: false, configurable: false, enumerable: false
  });
  document.addEventListener("mousedown", function (e) {
    var t = e.target;
    if (e.button !== 0 || !t || !t.hasAttribute || !t.hasAttribute("data-quarn-drag-region")) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "shell:toggle_maximize" : "shell:start_dragging", {}).catch(function () {});
  }, true);
})();)JS";
}

std::string content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

struct GtkWin {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  // The address of the document the view shows: set when a load commits
  // (and by same-document navigations), not when a navigation starts. The
  // view's own address changes at the start, while the old document still
  // runs; calls are judged by this one.
  std::string committed;
  // A load asked by the application (`navigate`) has not committed yet: the
  // view already names its address, which is not a document yet.
  bool asked_load = false;
  // The address the application asked the view to load last (at build,
  // `navigate`), until its navigation decision: that navigation is the top
  // document's own. Kept in `loading` until the first commit.
  std::string app_asked;
  std::string loading;
  GdkWindowState state = GdkWindowState(0);
  int width = 0, height = 0;
  // The latest primary-button press on the web view, for window dragging.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
  GdkDragContext* last_drag = nullptr;
};

// Where a page call's answer goes: the message's reply and the script
// context it belongs to, both held until the answer is sent (main thread).
struct ReplyTo {
  ReplyTo(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(GObjectPtr<JSCContext>::ref(c)) {}
  void send(const std::string& text) {
    auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(jsc.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), v.get());
  }
  RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  GObjectPtr<JSCContext> jsc;
};

struct TrayItem {
  std::string tray, item;
};

struct GtkTray {
  std::string id;
  // A template glyph: drawn again for each colour scheme (empty otherwise).
  std::string template_png;
  std::string icon_description;
  GObjectPtr<AppIndicator> indicator;
  GtkWidget* menu = nullptr;  // owned by the indicator
};

// The web engine keeps its data, cache and cookies in places named after the
// identifier, private to the user, so that what the web interface stores
// survives restarts (and the earlier product's, copied there at launch, is
// found). Without a home, the engine's default context.
WebKitWebContext* persistent_web_context(const std::string& identifier) {
  auto roots = quarn::adopt::web_roots();
  if (!roots) return webkit_web_context_get_default();
  auto places = quarn::adopt::web_data(*roots, identifier);  // data, cache, cookie file
  for (const auto& dir : {places[0], places[1], places[2].parent_path()}) (void)quarn::sys::make_dirs(dir, 0700);
  if (int fd = ::open(places[2].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", places[0].c_str(), "base-cache-directory", places[1].c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               places[2].c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

class GtkBackend;
GtkBackend* g_backend = nullptr;  // the one backend of the process (main thread)

class GtkBackend : public Backend {
 public:
  ~GtkBackend() override = default;

  Status init(AppCore& core) override {
    core_ = &core;
    g_set_prgname(core.context.config.identifier.c_str());
    g_set_application_name(core.context.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    desktop_init();
    token_ = random_token();
    g_backend = this;

    web_context_ = persistent_web_context(core.context.config.identifier);
    webkit_web_context_register_uri_scheme(web_context_, kLocalScheme, &GtkBackend::on_scheme, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
    return {};
  }

  void run_loop() override { gtk_main(); }

  void quit_loop() override {
    if (!ended_.exchange(true)) gtk_main_quit();
  }

  bool post(std::function<void()> fn) override {
    if (ended_) return false;
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  void watch_readable(int fd, std::function<bool()> fn) override {
    auto* boxed = new std::function<bool()>(std::move(fn));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
          return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  }

  // -------------------------------------------------------------------------
  // Windows

  // A window's web view with its content manager (the bridge's handler and
  // script), not yet in a window: ours (one reference) until packed into one.
  std::unique_ptr<GtkWin> new_view() {
    auto w = std::make_unique<GtkWin>();
    auto ucm = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kHandlerName,
                                                                           nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(ucm.get(), signal.c_str(), G_CALLBACK(&GtkBackend::on_message), w.get());
    add_script(ucm.get(), bridge_script(token_));
    // The view takes its own reference to the content manager.
    w->view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                             "user-content-manager", ucm.get(), nullptr)));
    return w;
  }

  // The next window's view, made now on the blank page: the web engine
  // starts its processes for it while the application goes on setting up,
  // instead of once the window is there. A window that takes the view
  // before its blank page is there gets the view's signals and its own page
  // once it is (after that load's last signal, so that the application
  // never hears of the blank page).
  void prepare_window() {
    if (spare_ || warming_) return;
    spare_ = new_view();
    warming_ = spare_->view;
    g_object_add_weak_pointer(G_OBJECT(warming_), reinterpret_cast<gpointer*>(&warming_));
    g_signal_connect(warming_, "load-changed", G_CALLBACK(&GtkBackend::on_spare_load), this);
    g_signal_connect(warming_, "web-process-terminated", G_CALLBACK(&GtkBackend::on_spare_gone), this);
    webkit_web_view_load_uri(warming_, "about:blank");
  }

  static void on_spare_load(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkBackend*>(p)->spare_warm(view);
  }
  static void on_spare_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer p) {
    static_cast<GtkBackend*>(p)->spare_warm(view);
  }
  void spare_warm(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, this);
    if (warming_ != view) return;
    g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&warming_));
    warming_ = nullptr;
    if (spare_) return;  // no window has taken it yet
    post([this, label = std::exchange(spare_label_, std::string()), url = std::exchange(spare_url_, std::string())] {
      auto* w = find(label);
      if (!w) return;  // closed meanwhile
      connect_view(*w);
      webkit_web_view_load_uri(w->view, url.c_str());
    });
  }
  // Loads `url` in a window's view, or keeps it for when the view's blank
  // page is there.
  void load_in(WebKitWebView* view, const std::string& url) {
    if (view && view == warming_) {
      spare_url_ = url;
      return;
    }
    webkit_web_view_load_uri(view, url.c_str());
  }

  void connect_view(GtkWin& w) {
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed), &w);
    g_signal_connect(w.view, "notify::uri", G_CALLBACK(&GtkBackend::on_uri_changed), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(&GtkBackend::on_create), &w);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(&GtkBackend::on_button_press), &w);
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(&GtkBackend::on_drag_motion), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(&GtkBackend::on_drag_data), &w);
  }

  Status create_window(const WindowSettings& s) override {
    auto w = spare_ ? std::move(spare_) : new_view();
    w->label = s.label;
    if (!s.init_script.empty()) add_script(webkit_web_view_get_user_content_manager(w->view), s.init_script);
    if (w->view == warming_) {
      spare_label_ = s.label;
    } else {
      connect_view(*w);
    }

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(s.inner_size.width),
                                static_cast<int>(s.inner_size.height));
    if (s.min_inner_size) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(s.min_inner_size->width);
      g.min_height = static_cast<int>(s.min_inner_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    w->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    g_object_unref(w->view);  // the box holds it now
    install_menubar(*w);

    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkBackend::on_configure), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), w.get());

    GtkWin* raw = w.get();
    windows_[s.label] = std::move(w);
    raw->app_asked = raw->loading = s.url;
    load_in(raw->view, s.url);
    activate_new(GTK_WINDOW(raw->window), core_->take_activation());
    gtk_widget_show_all(raw->window);
    gtk_widget_grab_focus(GTK_WIDGET(raw->view));
    return {};
  }

  GtkWin* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Result<std::string> window_url(const std::string& label) override {
    auto* w = find(label);
    if (!w) return fail("window not found");
    return w->committed;
  }
  Result<std::string> window_loading_url(const std::string& label) override {
    auto* w = find(label);
    if (!w) return fail("window not found");
    return w->committed.empty() ? w->loading : std::string();
  }
  Result<bool> window_focused(const std::string& label) override {
    auto* w = find(label);
    if (!w) return fail("window not found");
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
  }
  Result<bool> window_full_screen(const std::string& label) override {
    auto* w = find(label);
    if (!w) return fail("window not found");
    return (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  Result<bool> window_visible(const std::string& label) override {
    auto* w = find(label);
    if (!w) return fail("window not found");
    return gtk_widget_get_visible(w->window) && !(w->state & GDK_WINDOW_STATE_ICONIFIED);
  }

  template <class Fn>
  Status with(const std::string& label, Fn fn) {
    auto* w = find(label);
    if (!w) return fail("window not found");
    fn(*w);
    return {};
  }

  Status window_navigate(const std::string& label, const std::string& url) override {
    return with(label, [&](GtkWin& w) {
      w.asked_load = true;
      w.app_asked = w.loading = url;
      load_in(w.view, url);
    });
  }
  Status window_eval(const std::string& label, const std::string& script) override {
    return with(label, [&](GtkWin& w) {
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  Status window_unminimize(const std::string& label) override {
    return with(label, [](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  Status window_show(const std::string& label) override {
    return with(label, [](GtkWin& w) { gtk_widget_show(w.window); });
  }
  Status window_focus(const std::string& label) override {
    return with(label, [this](GtkWin& w) { present(GTK_WINDOW(w.window), core_->take_activation()); });
  }
  Status window_close(const std::string& label) override {
    return with(label, [](GtkWin& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }
  Status window_always_on_top(const std::string& label, bool on) override {
    return with(label, [&](GtkWin& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  Status window_start_dragging(const std::string& label) override {
    auto* w = find(label);
    if (!w) return fail("window not found");
    if (w->press_button == 0) return fail("no button is pressed");
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->press_button),
                               static_cast<gint>(w->press_x), static_cast<gint>(w->press_y),
                               w->press_time);
    return {};
  }
  Status window_toggle_maximize(const std::string& label) override {
    return with(label, [](GtkWin& w) {
      if (w.state & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(GTK_WINDOW(w.window));
      } else {
        gtk_window_maximize(GTK_WINDOW(w.window));
      }
    });
  }

  // -------------------------------------------------------------------------
  // Menus

  Status set_menu(const Menu& menu) override {
    for (const auto& sub : menu.submenus)
      for (const auto& item : sub.items)
        if (!item.predefined && !item.accelerator.empty())
          if (auto a = parse_accelerator(item.accelerator); !a) return fail(a.error());
    menu_ = menu;
    for (auto& [label, w] : windows_) install_menubar(*w);
    return {};
  }

  void install_menubar(GtkWin& w) {
    if (w.menubar) gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
    if (!menu_ || menu_->submenus.empty()) return;
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& sub : menu_->submenus) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      GtkWidget* m = gtk_menu_new();
      bool last_separator = true;  // no separator at the top
      for (const auto& item : sub.items) {
        GtkWidget* mi = menu_widget(w, item);
        if (!mi) continue;
        bool separator = GTK_IS_SEPARATOR_MENU_ITEM(mi);
        if (separator && last_separator) {
          gtk_widget_destroy(mi);
          continue;
        }
        last_separator = separator;
        gtk_menu_shell_append(GTK_MENU_SHELL(m), mi);
      }
      GList* kids = gtk_container_get_children(GTK_CONTAINER(m));
      if (GList* last = g_list_last(kids); last && GTK_IS_SEPARATOR_MENU_ITEM(last->data))
        gtk_widget_destroy(GTK_WIDGET(last->data));
      g_list_free(kids);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    w.menubar = bar;
  }

  GtkWidget* menu_widget(GtkWin& w, const MenuItem& item) {
    auto label_or = [&](const char* platform) {
      return item.text.empty() ? std::string(platform) : item.text;
    };
    if (!item.predefined) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      if (auto a = parse_accelerator(item.accelerator); !item.accelerator.empty() && a) {
        std::string key = a->key;
        if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
        guint keyval = gdk_keyval_from_name(key.c_str());
        GdkModifierType mods = GdkModifierType((a->ctrl ? GDK_CONTROL_MASK : 0) |
                                               (a->shift ? GDK_SHIFT_MASK : 0) |
                                               (a->alt ? GDK_MOD1_MASK : 0) |
                                               (a->super ? GDK_SUPER_MASK : 0));
        if (keyval != GDK_KEY_VoidSymbol)
          gtk_widget_add_accelerator(mi, "activate", w.accel, keyval, mods, GTK_ACCEL_VISIBLE);
      }
      auto* id = new std::string(item.id);
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            if (g_backend) g_backend->core_->on_menu_event(*static_cast<std::string*>(p));
          }),
          id, [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
      return mi;
    }
    std::string label = w.label;
    auto action = [&](const std::string& text, std::function<void()> fn) {
      GtkWidget* mi = gtk_menu_item_new_with_label(text.c_str());
      auto* boxed = new std::function<void()>(std::move(fn));
      g_signal_connect_data(
          mi, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
          boxed, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
          GConnectFlags(0));
      return mi;
    };
    auto edit = [&](const char* platform, const char* command) {
      return action(label_or(platform), [this, label, command = std::string(command)] {
        if (auto* win = find(label)) webkit_web_view_execute_editing_command(win->view, command.c_str());
      });
    };
    switch (*item.predefined) {
      case Predefined::Separator:
        return gtk_separator_menu_item_new();
      case Predefined::Services:
      case Predefined::Hide:
      case Predefined::HideOthers:
      case Predefined::ShowAll:
        return nullptr;  // no Linux meaning
      case Predefined::About:
        return action(label_or(("About " + core_->context.config.product_name).c_str()), [this, label] {
          auto* win = find(label);
          auto logo = GObjectPtr<GdkPixbuf>::adopt(app_icon(128));
          gtk_show_about_dialog(win ? GTK_WINDOW(win->window) : nullptr, "program-name",
                                core_->context.config.product_name.c_str(), "version",
                                core_->context.config.version.c_str(), "logo", logo.get(), nullptr);
        });
      case Predefined::Quit: {
        GtkWidget* mi = action(label_or("Quit"), [this] { core_->request_exit(0); });
        gtk_widget_add_accelerator(mi, "activate", w.accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
        return mi;
      }
      case Predefined::Undo:
        return edit("Undo", WEBKIT_EDITING_COMMAND_UNDO);
      case Predefined::Redo:
        return edit("Redo", WEBKIT_EDITING_COMMAND_REDO);
      case Predefined::Cut:
        return edit("Cut", WEBKIT_EDITING_COMMAND_CUT);
      case Predefined::Copy:
        return edit("Copy", WEBKIT_EDITING_COMMAND_COPY);
      case Predefined::Paste:
        return edit("Paste", WEBKIT_EDITING_COMMAND_PASTE);
      case Predefined::SelectAll:
        return edit("Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL);
      case Predefined::Minimize:
        return action(label_or("Minimize"), [this, label] {
          if (auto* win = find(label)) gtk_window_iconify(GTK_WINDOW(win->window));
        });
      case Predefined::Maximize:
        return action(label_or("Maximize"), [this, label] { (void)window_toggle_maximize(label); });
      case Predefined::BringAllToFront:
        return action(label_or("Bring All to Front"), [this] {
          for (auto& [l, win] : windows_) gtk_window_present(GTK_WINDOW(win->window));
        });
    }
    return nullptr;
  }

  // -------------------------------------------------------------------------
  // Tray

  GtkWidget* tray_menu(const std::string& id, const std::vector<MenuItem>& items) {
    GtkWidget* m = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* mi;
      if (item.predefined) {
        if (*item.predefined != Predefined::Separator) continue;
        mi = gtk_separator_menu_item_new();
      } else {
        mi = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(mi, item.enabled);
        auto* ids = new TrayItem{id, item.id};
        g_signal_connect_data(
            mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
              auto* t = static_cast<TrayItem*>(p);
              if (g_backend) g_backend->core_->on_tray_event(t->tray, t->item);
            }),
            ids, [](gpointer p, GClosure*) { delete static_cast<TrayItem*>(p); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), mi);
    }
    gtk_widget_show_all(m);
    g_object_ref_sink(m);  // ours until the menu is replaced
    return m;
  }

  Status create_tray(const TraySettings& s) override {
    // The icon goes to a file and is named by its absolute path. (No icon
    // theme folder: the indicator's fallback for sessions without a
    // status-notifier host reads past the end of the theme's search path when
    // one is set.) The file lies in one folder per user, kept from launch to
    // launch (so launches leave nothing behind): "quarn-tray-<uid>", mode
    // 0700, under the runtime folder or else the temporary one, refused when
    // someone else made it. The icon replaces the last one by a rename from
    // a fresh temporary file, so nothing planted there is written through.
    if (icon_dir_.empty()) {
      const char* rt = std::getenv("XDG_RUNTIME_DIR");
      fs::path dir = fs::path(rt && rt[0] == '/' ? rt : g_get_tmp_dir()) /
                     ("quarn-tray-" + std::to_string(::getuid()));
      if (auto st = quarn::sys::own_private_dir(dir); !st) return fail("tray icon: " + st.error());
      icon_dir_ = dir;
    }
    if (s.id.find('/') != std::string::npos) return fail("tray icon: the tray id holds a \"/\"");
    GtkTray t;
    t.id = s.id;
    if (s.icon_template) t.template_png = s.icon_png;
    t.icon_description = s.tooltip;
    auto written = tray_icon_file(t, s.icon_png);
    if (!written) return fail(written.error());
    fs::path icon = *written;
    t.indicator = GObjectPtr<AppIndicator>::adopt(
        app_indicator_new(s.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_icon_full(t.indicator.get(), icon.c_str(), s.tooltip.c_str());
    app_indicator_set_title(t.indicator.get(), s.tooltip.c_str());
    app_indicator_set_status(t.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    t.menu = tray_menu(s.id, s.menu);
    app_indicator_set_menu(t.indicator.get(), GTK_MENU(t.menu));
    trays_[s.id] = std::move(t);
    return {};
  }
  Status tray_set_title(const std::string& id, const std::optional<std::string>& text) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return fail("tray item not found");
    app_indicator_set_label(it->second.indicator.get(), text ? text->c_str() : "", "");
    return {};
  }
  Status tray_set_tooltip(const std::string& id, const std::string& text) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return fail("tray item not found");
    app_indicator_set_title(it->second.indicator.get(), text.c_str());
    return {};
  }
  Status tray_set_menu(const std::string& id, const std::vector<MenuItem>& items) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return fail("tray item not found");
    GtkWidget* old = it->second.menu;
    it->second.menu = tray_menu(id, items);
    app_indicator_set_menu(it->second.indicator.get(), GTK_MENU(it->second.menu));
    // The old menu is destroyed (which also lets its own toplevel go), then
    // our reference is dropped: nothing of it stays behind.
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
    return {};
  }

  // -------------------------------------------------------------------------
  // Badge: the launcher-entry signal that docks and task bars follow.

  void set_badge(const std::optional<std::string>& text) override {
    GError* err = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (!bus) {
      g_clear_error(&err);
      return;
    }
    gint64 count = 0;
    bool visible = false;
    if (text) {
      char* end = nullptr;
      count = g_ascii_strtoll(text->c_str(), &end, 10);
      visible = end && *end == '\0' && !text->empty();
    }
    std::string app_uri = "application://" + core_->context.config.identifier + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
    g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/canonical/unity/launcherentry/quarn",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }

  // -------------------------------------------------------------------------
  // Notifications: libnotify on the notifier thread (below); a waiting
  // caller blocks on its own thread until the notification's answer arrives.

  struct Pending {
    std::promise<NotifyAnswer> answer;
    std::function<void(NotifyAnswer)> answered;  // instead of the promise
    bool done = false;
    void set(NotifyAnswer a) {
      if (!done) {
        done = true;
        if (answered) {
          answered(a);
        } else {
          answer.set_value(a);
        }
      }
    }
  };

  Result<NotifyAnswer> notify(const Notification& n, const std::string& sender) override {
    if (ended_) return fail("the application is not running");
    if (!n.wait) {
      on_notifier([this, n, sender] { (void)show_notification(n, sender, nullptr); });
      return NotifyAnswer::None;
    }
    auto pending = std::make_shared<Pending>();
    pending->answered = n.answered;
    auto f = pending->answer.get_future();
    on_notifier([this, n, sender, pending] {
      auto st = show_notification(n, sender, pending);
      if (!st) pending->set(NotifyAnswer::None);
    });
    if (n.answered) return NotifyAnswer::None;
    return f.get();
  }

  // Notifications have a thread of their own with its own main context:
  // libnotify talks to the notification service synchronously, and a burst
  // of notifications must not stall the windows. The service's answers
  // (clicks, closes) arrive on that thread too. It lives as long as the
  // process and sleeps while there is nothing to show.
  void on_notifier(std::function<void()> fn) {
    std::call_once(notifier_once_, [this] {
      notifier_ = g_main_context_new();
      spawn_thread([ctx = notifier_] {
        g_main_context_push_thread_default(ctx);
        GMainLoop* loop = g_main_loop_new(ctx, FALSE);
        g_main_loop_run(loop);
      });
    });
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        notifier_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Whether the notification service reads markup in bodies; asked once.
  bool body_markup() {
    if (!body_markup_) {
      bool markup = false;
      GList* caps = notify_get_server_caps();
      if (!caps) return false;  // no service to ask yet: asked again next time
      for (GList* l = caps; l; l = l->next)
        if (g_strcmp0(static_cast<const char*>(l->data), "body-markup") == 0) markup = true;
      g_list_free_full(caps, g_free);
      body_markup_ = markup;
    }
    return *body_markup_;
  }

  Status show_notification(const Notification& n, const std::string& sender,
                           std::shared_ptr<Pending> pending) {
    if (!notify_is_initted()) {
      if (!notify_init(sender.c_str())) return fail("notifications are not available");
    }
    // Bodies are plain text: a service that reads body markup gets the text
    // escaped, so "<b>" shows as written.
    std::string body = n.body;
    if (!body.empty() && body_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    auto owned = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(n.title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr));
    NotifyNotification* nn = owned.get();
    notify_notification_set_app_name(nn, sender.c_str());
    if (!n.desktop_entry.empty())
      notify_notification_set_hint(nn, "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
    if (pending) {
      auto* holder = new std::shared_ptr<Pending>(pending);
      notify_notification_add_action(
          nn, "default", "Open",
          +[](NotifyNotification* self, char*, gpointer p) {
            // The service may send the click's activation token: the window
            // the click brings forward is presented with it.
            const char* token = notify_notification_get_activation_token(self);
            if (token && *token && g_backend) g_backend->core_->note_activation(Activation{token, 0});
            (*static_cast<std::shared_ptr<Pending>*>(p))->set(NotifyAnswer::Clicked);
          },
          holder, [](gpointer p) { delete static_cast<std::shared_ptr<Pending>*>(p); });
      auto* closed_holder = new std::shared_ptr<Pending>(pending);
      g_signal_connect_data(
          nn, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer p) {
            (*static_cast<std::shared_ptr<Pending>*>(p))->set(NotifyAnswer::Closed);
            // The reference kept while it waited (see below), given back.
            auto owned = GObjectPtr<NotifyNotification>::adopt(self);
          }),
          closed_holder, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(p); },
          GConnectFlags(0));
    }
    GError* err = nullptr;
    if (!notify_notification_show(nn, &err)) {
      std::string msg = err ? err->message : "notification not shown";
      g_clear_error(&err);
      return fail(msg);
    }
    // A waiting notification keeps a reference until it closes, so that its
    // signals still arrive; the "closed" handler gives it back.
    if (pending) (void)owned.release();
    return {};
  }

  // -------------------------------------------------------------------------
  // Folder chooser

  void pick_folder(const std::optional<std::string>& parent_label, const FolderDialog& d,
                   std::function<void(std::optional<fs::path>)> done) override {
    GtkWindow* parent = nullptr;
    if (parent_label)
      if (auto* w = find(*parent_label)) parent = GTK_WINDOW(w->window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        d.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        d.accept_label.empty() ? nullptr : d.accept_label.c_str(), nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), d.create_folders);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    std::error_code ec;
    if (d.start && fs::is_directory(*d.start, ec))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), d.start->c_str());
    if (parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* boxed = new std::function<void(std::optional<fs::path>)>(std::move(done));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
          auto& fn = *static_cast<std::function<void(std::optional<fs::path>)>*>(p);
          std::optional<fs::path> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              out = fs::path(name);
              g_free(name);
            }
          }
          auto call = std::move(fn);
          fn = nullptr;
          // The reference made by `_new` below, given back once answered.
          auto owned = GObjectPtr<GtkNativeDialog>::adopt(dialog);
          if (call) call(out);
        }),
        boxed,
        [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::optional<fs::path>)>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  std::string engine_version() const override { return gtk::engine_version(); }

  void open_external(const std::string& url) override {
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
  }

  // -------------------------------------------------------------------------
  // The desktop around the windows (gtk_desktop.hpp)

  void desktop_init() {
    const auto& identifier = core_->context.config.identifier;
    // WM_CLASS is "<identifier>", "<identifier>": the desktop entry's
    // StartupWMClass, so docks tie the windows to the entry (GTK would make
    // the class "Dev.quarn.desktop" from the program name).
    gdk_set_program_class(identifier.c_str());
    set_leader_class(identifier);
    std::vector<const std::string*> icons;
    for (const char* name : {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"})
      icons.push_back(resource(name));
    set_default_icons(icons);
    watch_color_scheme([this](ColorScheme scheme) {
      if (scheme == scheme_) return;
      scheme_ = scheme;
      for (auto& [id, t] : trays_)
        if (!t.template_png.empty())
          if (auto icon = tray_icon_file(t, t.template_png))
            app_indicator_set_icon_full(t.indicator.get(), icon->c_str(), t.icon_description.c_str());
    });
    watch_tray_clicks([this](std::uint32_t time) { core_->note_activation(Activation{{}, time}); });
  }

  const std::string* resource(const std::string& name) const {
    auto it = core_->context.resources.find(name);
    return it == core_->context.resources.end() ? nullptr : &it->second;
  }

  // The application icon of about `size` pixels (caller owns it), or none.
  GdkPixbuf* app_icon(int size) const {
    const std::string* png = resource(size <= 32 ? "icons/32x32.png" : "icons/128x128.png");
    return png ? pixbuf_from_png(*png) : nullptr;
  }

  // The icon file of a tray item: its own PNG, or for a template glyph the
  // glyph drawn for the current colour scheme. Each drawing has a file of
  // its own ("<id>-icon-dark.png"), so that a host that caches icons by name
  // sees the change.
  Result<fs::path> tray_icon_file(const GtkTray& t, const std::string& png) {
    std::string name = t.id + "-icon.png";
    std::string bytes = png;
    if (!t.template_png.empty()) {
      name = t.id + "-icon-" + std::string(variant_name(scheme_)) + ".png";
      auto drawn = tray_png_for(t.template_png, scheme_);
      if (!drawn) return fail("tray icon: " + drawn.error());
      bytes = std::move(*drawn);
    }
    // The folder is kept from launch to launch: the drawing replaces what an
    // earlier launch (or version) left under the same name.
    fs::path path = icon_dir_ / name;
    if (auto st = quarn::sys::write_file_atomic(icon_dir_, name, bytes, 0600); !st)
      return fail("tray icon: " + path.string() + ": " + st.error());
    return path;
  }

  // An activation no window took ends its launcher's notification once the
  // shell stops holding it for one.
  void activation_noted() override {
    g_timeout_add_seconds(static_cast<guint>(AppCore::kActivationLimit.count()) + 1, [](gpointer) -> gboolean {
      if (g_backend)
        if (auto stale = g_backend->core_->take_expired_activation()) end_startup(*stale);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  // -------------------------------------------------------------------------
  // Signal handlers

  static void add_script(WebKitUserContentManager* ucm, const std::string& source) {
    RefPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, script.get());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GtkBackend* self = g_backend;
    JSCContext* jsc = jsc_value_get_context(value);
    auto answer = [reply, jsc](const json& payload) {
      auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(jsc, json_text(payload).c_str()));
      webkit_script_message_reply_return_value(reply, v.get());
    };
    json msg;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      msg = json::parse(s ? s : "", nullptr, false);
      g_free(s);
    }
    // Only the top frame's bridge knows the token; anything else (a frame
    // posting to the handler itself, a malformed message) is refused.
    if (!self || !msg.is_object() || !msg.contains("t") || msg["t"] != self->token_ ||
        !msg.contains("c") || !msg["c"].is_string()) {
      answer({{"err", "the command bridge answers only the top-level page"}});
      return TRUE;
    }
    // The call is judged by the document that sent it: the committed one.
    // (A navigation that has started but not committed leaves the sender in
    // place, still running scripts.)
    std::string page = w->committed;
    std::string label = w->label;
    // Answered on the main thread once: the holder is deleted there with
    // its references. The responder's own copies may die on any thread, so
    // they hold a plain pointer. A command that answers on the main thread
    // (most do, some before this handler returns) replies at once: a trip
    // through the main loop would only add to the page's wait.
    auto* to = new ReplyTo(reply, jsc);
    Responder responder([self, to](Result<json> r) {
      json payload = r ? json{{"ok", *r}} : json{{"err", r.error()}};
      std::string text = json_text(payload);
      if (self->core_->on_main_thread()) {
        to->send(text);
        // Its references (the page's script context above all) are let go
        // of on a later turn of the loop, as for an answer from a worker,
        // not inside the message's own signal.
        if (!self->post([to] { delete to; })) delete to;
        return;
      }
      bool posted = self->post([to, text] {
        std::unique_ptr<ReplyTo> own(to);
        own->send(text);
      });
      // After the loop has ended the page is gone too; the holder is let go
      // of with the process rather than released off the main thread.
      (void)posted;
    });
    json args = msg.contains("a") ? msg["a"] : json::object();
    self->core_->on_invoke(label, page, msg["c"].get<std::string>(), args, responder);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GtkBackend* self = g_backend;
    if (!self) return FALSE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    Navigation navigation;
    navigation.url = webkit_uri_request_get_uri(req);
    const std::string& url = navigation.url;
    navigation.user_action = webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      self->core_->on_new_window(w->label, navigation);
      return TRUE;
    }
    // WebKitGTK says neither which frame navigates nor who started a load;
    // the one decision for the address the application just asked for is
    // the top document's.
    if (!w->app_asked.empty() && w->app_asked == url &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
      navigation.by_app = true;
      w->app_asked.clear();
    }
    switch (self->core_->on_navigation(w->label, navigation)) {
      case NavDecision::Stay:
        webkit_policy_decision_use(decision);
        break;
      case NavDecision::Browser:
        webkit_policy_decision_ignore(decision);
        self->open_external(url);
        break;
      case NavDecision::Block:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      w->committed = uri ? uri : "";
      w->asked_load = false;
      w->app_asked.clear();
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED || !g_backend) return;
    w->asked_load = false;
    follow_same_document(view, *w);
    g_backend->core_->on_page_load(w->label, w->committed);
  }

  // A failed load of the top document. The engine's own error page is never
  // shown (it would be committed at the failed address and stand there for
  // good); a network failure goes to the application, which decides where
  // the window goes. A load replaced by another one, or stopped by a policy
  // decision, is no failure.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (!g_backend || !error || !failing_uri || !network_failure(error)) return TRUE;
    w->loading.clear();  // nothing loads now
    g_backend->core_->on_load_failed(w->label, failing_uri);
    return TRUE;
  }

  static bool network_failure(const GError* e) {
    if (e->domain == WEBKIT_POLICY_ERROR || e->domain == WEBKIT_PLUGIN_ERROR ||
        e->domain == WEBKIT_DOWNLOAD_ERROR)
      return false;
    if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return false;
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return false;
    return true;
  }

  // Same-document navigations (history.pushState, fragments) change the
  // address without a commit. The view's address is taken as the shown
  // document's only when no load is under way and it keeps the committed
  // origin: a navigation that has started (to another origin above all) is
  // not a document yet.
  static void follow_same_document(WebKitWebView* view, GtkWin& w) {
    const char* uri = webkit_web_view_get_uri(view);
    if (w.asked_load || !uri || w.committed.empty() || w.committed == uri) return;
    auto now = parse_origin(w.committed), next = parse_origin(uri);
    if (now && next && *now == *next) w.committed = uri;
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer p) {
    if (webkit_web_view_is_loading(view)) return;
    follow_same_document(view, *static_cast<GtkWin*>(p));
  }

  // window.open comes here without a new-window policy decision: the request
  // is refused like every other new window, and the application learns of it.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GtkBackend* self = g_backend;
    WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (self && uri && *uri)
      self->core_->on_new_window(w->label, Navigation{uri, false, action && webkit_navigation_action_is_user_gesture(action)});
    return nullptr;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (ev->type == GDK_BUTTON_PRESS) {
      w->press_button = ev->button;
      w->press_x = ev->x_root;
      w->press_y = ev->y_root;
      w->press_time = ev->time;
    }
    return FALSE;
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (ctx != w->last_drag && g_backend) {
      // A new drag: it carries no paths until its uri list says otherwise.
      w->last_drag = ctx;
      g_backend->core_->on_drag_paths({});
    }
    return FALSE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer) {
    if (!g_backend || !data) return;
    GdkAtom target = gtk_selection_data_get_target(data);
    gchar* name = gdk_atom_name(target);
    bool uri_list = name && std::string(name) == "text/uri-list";
    g_free(name);
    if (!uri_list) return;
    const guchar* bytes = gtk_selection_data_get_data(data);
    gint len = gtk_selection_data_get_length(data);
    if (!bytes || len <= 0) return;
    g_backend->core_->on_drag_paths(
        paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len))));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (g_backend) g_backend->core_->on_window_event(w->label, {WindowEventKind::CloseRequested, {}});
    return FALSE;  // let it close
  }

  static void on_destroy(GtkWidget*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GtkBackend* self = g_backend;
    if (!self) return;
    std::string label = w->label;
    auto it = self->windows_.find(label);
    if (it == self->windows_.end()) return;
    auto keep = std::move(it->second);  // signal handlers still point at it
    self->windows_.erase(it);
    self->core_->on_window_destroyed(label);
    // Freed after the current signal emission has finished.
    self->post([keep = std::shared_ptr<GtkWin>(std::move(keep))] {});
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (g_backend) g_backend->core_->on_window_event(w->label, {WindowEventKind::Focused, {}});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (g_backend) g_backend->core_->on_window_event(w->label, {WindowEventKind::Unfocused, {}});
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if ((ev->width != w->width || ev->height != w->height) && g_backend) {
      w->width = ev->width;
      w->height = ev->height;
      g_backend->core_->on_window_event(
          w->label, {WindowEventKind::Resized, {static_cast<double>(ev->width), static_cast<double>(ev->height)}});
    }
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    w->state = ev->new_window_state;
    // Full screen on or off need not change the size (a window that already
    // filled the screen): the state change is an event of its own.
    if (ev->changed_mask && g_backend)
      g_backend->core_->on_window_event(
          w->label, {WindowEventKind::StateChanged, {static_cast<double>(w->width), static_cast<double>(w->height)}});
    return FALSE;
  }

  // The shipped-page scheme: "quarn://localhost/index.html" and only that host.
  static void on_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<GtkBackend*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto origin = parse_origin(uri ? uri : "");
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    auto error = [&](const char* text) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
    };
    if (!origin || origin->host != kLocalHost) return error("unknown host");
    auto it = self->core_->context.assets.find(path);
    if (it == self->core_->context.assets.end()) return error("not found");
    auto& cache = self->decoded_[path];
    if (!cache) {
      auto text = brotli_decode({reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()});
      if (!text) return error("corrupt asset");
      cache = std::make_shared<std::string>(std::move(*text));
    }
    auto* keep = new std::shared_ptr<std::string>(cache);
    RefPtr<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
        cache->data(), cache->size(), [](gpointer k) { delete static_cast<std::shared_ptr<std::string>*>(k); }, keep));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(cache->size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type(path).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  AppCore* core_ = nullptr;
  std::string token_;
  WebKitWebContext* web_context_ = nullptr;
  // The view made ahead for the next window, its blank page still loading
  // (`warming_`, cleared when the view goes), and the page a window that
  // took it waits to load.
  std::unique_ptr<GtkWin> spare_;
  WebKitWebView* warming_ = nullptr;
  std::string spare_label_, spare_url_;
  std::atomic<bool> ended_{false};
  std::map<std::string, std::unique_ptr<GtkWin>> windows_;
  std::map<std::string, GtkTray> trays_;
  fs::path icon_dir_;  // found (or made) at the first tray item
  ColorScheme scheme_ = ColorScheme::Unknown;
  std::optional<Menu> menu_;
  std::optional<bool> body_markup_;  // notifier thread only
  std::once_flag notifier_once_;
  GMainContext* notifier_ = nullptr;
  std::map<std::string, std::shared_ptr<std::string>> decoded_;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

std::string engine_version() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
         "." + std::to_string(webkit_get_micro_version());
}

void prepare_window(const App& app) {
  app.core().require_main_thread("prepare_window");
  static_cast<GtkBackend*>(app.core().backend.get())->prepare_window();
}

void evaluate(const App& app, const std::string& label, const std::string& body,
              std::function<void(Result<std::string>)> done) {
  auto* self = static_cast<GtkBackend*>(app.core().backend.get());
  auto* w = self->find(label);
  if (!w) return done(fail("window not found"));
  auto* boxed = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(Result<std::string>)>> fn(
            static_cast<std::function<void(Result<std::string>)>*>(p));
        GError* err = nullptr;
        auto v = GObjectPtr<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err));
        if (!v) {
          std::string msg = err ? err->message : "evaluation failed";
          g_clear_error(&err);
          (*fn)(fail(msg));
          return;
        }
        char* text = jsc_value_to_json(v.get(), 0);
        std::string out = text ? text : "null";
        g_free(text);
        (*fn)(out);
      },
      boxed);
}

void snapshot(const App& app, const std::string& label, const std::string& png_path,
              std::function<void(Status)> done) {
  auto* self = static_cast<GtkBackend*>(app.core().backend.get());
  auto* w = self->find(label);
  if (!w) return done(fail("window not found"));
  auto* ctx = new std::pair<std::string, std::function<void(Status)>>(png_path, std::move(done));
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::pair<std::string, std::function<void(Status)>>> c(
            static_cast<std::pair<std::string, std::function<void(Status)>>*>(p));
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!s) {
          std::string msg = err ? err->message : "snapshot failed";
          g_clear_error(&err);
          c->second(fail(msg));
          return;
        }
        auto st = cairo_surface_write_to_png(s, c->first.c_str());
        cairo_surface_destroy(s);
        if (st != CAIRO_STATUS_SUCCESS) return c->second(fail(cairo_status_to_string(st)));
        c->second(Status{});
      },
      ctx);
}

}  // namespace quarn::shell::gtk
