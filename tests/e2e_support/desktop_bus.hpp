/*
 * A test harness impersonates the desktop services Quarn talks to over the session bus. The
 * constructor starts a thread that opens a private session connection on its own main context and
 * serves both interfaces through one vtable. That thread also subscribes to the launcher and label
 * signals and waits for both well-known names before reporting ok(). Bus callbacks run on that
 * thread and append under m_, while the public getters copy the data out under the same lock.
 * Reading or clicking the item's menu makes blocking calls from the caller's thread, and click()
 * emits notification signals.
 */
#pragma once
// The desktop's side of the session bus, for tests and benchmarks that run
// Quarn: a notification service that records what it is asked to show and
// can be made to click, a status-notifier watcher with which the menu-bar
// item registers (its label, title and menu are then read as a host reads
// them), and a listener for the launcher-entry signal. Runs on a private
// connection and a thread of its own; every member may be called from any
// other thread.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace quarn::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The desktop's side of the session bus, on a connection and a thread of its
// own.

struct Posted {
  // Ids come from next_id_ and start at 1.
  std::uint32_t id = 0;
  std::string app_name, summary, body, desktop_entry;
  std::vector<std::string> actions;
};

// Only menu() uses type "hidden", for entries it then drops.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label, type;
  bool enabled = true;
};

// run() registers interfaces by index, so the notification interface must stay first and the
// watcher second.
inline constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

class Desktop {
 public:
  // Blocks until run() reports. ok_ is false when there is no session bus or when both names were
  // not owned within 10s. The promise is shared so that the thread's copy keeps it alive.
  Desktop() {
    auto started = std::make_shared<std::promise<bool>>();
    thread_ = std::thread([this, started] { run(started); });
    ok_ = started->get_future().get();
  }
  // loop_ stays null when the bus failed, and then the thread has already returned, so join alone
  // ends it.
  ~Desktop() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Each getter returns a copy taken under m_, so callers never see the vectors change mid-read.
  std::vector<Posted> posted() {
    std::lock_guard g(m_);
    return posted_;
  }
  std::vector<std::tuple<std::string, gint64, bool>> launcher() {
    std::lock_guard g(m_);
    return launcher_;
  }
  // When each launcher-entry signal arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> launcher_times() {
    std::lock_guard g(m_);
    return launcher_at_;
  }
  // The item's label changes as signalled, with their arrival.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> labels() {
    std::lock_guard g(m_);
    return labels_;
  }
  // Forgets the registered item: the next one to register is read.
  void forget_item() {
    std::lock_guard g(m_);
    item_.reset();
  }
  // The pair holds the item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard g(m_);
    return item_;
  }
  // The user clicks the notification.
  void click(std::uint32_t id) {
    // ActionInvoked goes out first, then NotificationClosed, both for the same id.
    emit("ActionInvoked", g_variant_new("(us)", id, "default"));
    emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
  }

  // The item's label, title and menu, read as a host reads them.
  std::optional<std::string> item_property(const char* name) {
    auto it = item();
    if (!it) return std::nullopt;
    // Returns nullopt when no item is registered or the call fails within 5s. A property that is
    // neither a string nor an object path yields "".
    GVariant* r = call(it->first, it->second, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  std::vector<MenuEntry> menu() {
    std::vector<MenuEntry> out;
    auto it = item();
    // The Menu property holds the object path of the item's dbusmenu.
    auto path = item_property("Menu");
    if (!it || !path) return out;
    // GetLayout from root 0 with no property filter. Its reply's child 1 is the root layout, whose
    // child 2 holds the top-level entries, each boxed in a variant. Only those top-level entries
    // are read.
    GVariant* r = call(it->first, *path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const char* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
      // `enabled` is reused as scratch. visible=false overrides any type, separators included, so
      // the entry is dropped.
      if (g_variant_lookup(props, "visible", "b", &enabled) && !enabled) e.type = "hidden";
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      if (e.type != "hidden") out.push_back(e);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  std::vector<std::string> menu_labels() {
    std::vector<std::string> out;
    for (const auto& e : menu()) out.push_back(e.type == "separator" ? "-" : shown(e.label));
    return out;
  }
  // A dbusmenu label as a host shows it: "_" marks a mnemonic, "__" is a
  // literal underscore.
  static std::string shown(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
      if (label[i] != '_') {
        out += label[i];
      } else if (i + 1 < label.size() && label[i + 1] == '_') {
        out += '_';
        ++i;
      }
    }
    return out;
  }
  // A click on the item's menu entry, with the X server time a host sends
  // (0: none).
  bool click_menu(const std::string& label, std::uint32_t timestamp = 0) {
    auto it = item();
    auto path = item_property("Menu");
    if (!it || !path) return false;
    // Clicks the first entry whose shown label matches. Returns true only when the Event call got
    // a reply.
    for (const auto& e : menu()) {
      if (shown(e.label) != label) continue;
      GVariant* r = call(it->first, *path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), timestamp));
      if (r) g_variant_unref(r);
      return r != nullptr;
    }
    return false;
  }

 private:
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    // Errors are discarded and null is returned, with a timeout of 5000 ms.
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  void emit(const char* signal, GVariant* args) {
    // A null destination broadcasts the signal. Flushing sends it before click() returns.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, args, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  void run(std::shared_ptr<std::promise<bool>> started) {
    // Making this context thread-default ensures that the connection's method, signal and name
    // callbacks all dispatch on this thread.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      // Opening by address gives a connection of its own rather than the process's shared bus. The
      // flags authenticate as a client and register with the bus.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    // Fails before loop_ is set, so the destructor only joins.
    if (!bus_) {
      started->set_value(false);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // One static vtable serves both objects with `this` as user data, and on_call tells them apart
    // by method name.
    static const GDBusInterfaceVTable vtable = {&Desktop::on_call, &Desktop::on_get, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[1], &vtable, this, nullptr,
                                      nullptr);
    // Launcher updates are accepted from any sender and any path. launcher_ and launcher_at_ grow
    // together, one index per signal.
    g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* self = static_cast<Desktop*>(p);
          const gchar* uri = nullptr;
          GVariant* props = nullptr;
          g_variant_get(params, "(&s@a{sv})", &uri, &props);
          gint64 count = 0;
          gboolean visible = FALSE;
          g_variant_lookup(props, "count", "x", &count);
          g_variant_lookup(props, "count-visible", "b", &visible);
          g_variant_unref(props);
          std::lock_guard g(self->m_);
          self->launcher_.emplace_back(uri, count, visible);
          self->launcher_at_.push_back(std::chrono::steady_clock::now());
        },
        this, nullptr);
    g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", "XAyatanaNewLabel", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* self = static_cast<Desktop*>(p);
          const gchar* label = nullptr;
          const gchar* guide = nullptr;
          // The guide string is read but not kept.
          g_variant_get(params, "(&s&s)", &label, &guide);
          std::lock_guard g(self->m_);
          self->labels_.emplace_back(label, std::chrono::steady_clock::now());
        },
        this, nullptr);
    // Counts acquired names. It lives on this stack for as long as run() does.
    std::atomic<int> owned{0};
    for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"}) {
      g_bus_own_name_on_connection(
          bus_, name, G_BUS_NAME_OWNER_FLAGS_REPLACE,
          +[](GDBusConnection*, const gchar*, gpointer p) { ++*static_cast<std::atomic<int>*>(p); }, nullptr,
          &owned, nullptr);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    // Iterates the context until both names are owned or 10s pass. ok_ becomes true only with
    // both.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (owned < 2 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx, TRUE);
    started->set_value(owned == 2);
    // Runs until the destructor quits the loop, then tears down the loop, the introspection data
    // and the connection.
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<Desktop*>(p);
    std::string m = method;
    if (m == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "quarn", "1", "1.2"));
    } else if (m == "Notify") {
      Posted n;
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant *actions, *hints;
      gint32 timeout;
      // The replaces id and timeout are ignored, so each Notify records a new entry with a fresh
      // id.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      n.app_name = app;
      n.summary = summary;
      n.body = body;
      gsize len = 0;
      // The returned array borrows its strings from `actions`, so only the array is freed.
      const gchar** acts = g_variant_get_strv(actions, &len);
      for (gsize i = 0; i < len; ++i) n.actions.push_back(acts[i]);
      g_free(acts);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard g(self->m_);
        n.id = ++self->next_id_;
        self->posted_.push_back(n);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (m == "CloseNotification") {
      // Closing records nothing.
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      g_variant_get(params, "(&s)", &path);
      {
        std::lock_guard g(self->m_);
        std::string p(path);
        // An item names its object path or its bus name.
        self->item_ = p.starts_with("/") ? std::pair<std::string, std::string>{sender, p}
                                         : std::pair<std::string, std::string>{p, "/StatusNotifierItem"};
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      // Other methods, such as RegisterStatusNotifierHost, are accepted with an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer p) {
    auto* self = static_cast<Desktop*>(p);
    std::string n = name;
    // A host is always reported as registered.
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard g(self->m_);
    std::vector<const gchar*> items;
    // Lists just the item's bus name, or nothing. The c_str pointers stay valid under the lock,
    // and g_variant_new_strv copies them.
    if (self->item_) items.push_back(self->item_->first.c_str());
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  std::thread thread_;
  bool ok_ = false;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards posted_, next_id_, launcher_, launcher_at_, labels_ and item_. bus_ and loop_ are set
  // by the thread before the promise is fulfilled.
  std::mutex m_;
  std::vector<Posted> posted_;
  std::uint32_t next_id_ = 0;
  std::vector<std::tuple<std::string, gint64, bool>> launcher_;
  std::vector<std::chrono::steady_clock::time_point> launcher_at_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> labels_;
  std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace quarn::testing
