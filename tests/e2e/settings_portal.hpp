/*
 * Serves the portal's Settings interface for the color-scheme key on a thread with its own
 * GMainContext and its own session-bus connection, so a test can switch the scheme and count how
 * often it was read. The constructor blocks until that thread has either failed to connect or
 * finished waiting to own the bus name, and ok() reports which. Method calls are answered on the
 * portal thread from the atomic scheme_, while set_scheme stores a new value and emits the change
 * signal from the caller's thread. The destructor quits the loop and joins, and the thread then
 * closes and releases the connection.
 */
#pragma once
// A stand-in for the desktop's settings portal on the test's private session
// bus: "org.freedesktop.portal.Desktop" with the Settings interface, holding
// only "org.freedesktop.appearance" "color-scheme" (0 no preference, 1 dark,
// 2 light), and its change signal. Runs on a connection and a thread of its
// own; every member may be called from any other thread.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

namespace quarn::testing {

class SettingsPortal {
 public:
  explicit SettingsPortal(std::uint32_t scheme) : scheme_(scheme) {
    // The promise is shared with the thread so it stays alive whichever side finishes last; get()
    // blocks until run() reports.
    auto started = std::make_shared<std::promise<bool>>();
    thread_ = std::thread([this, started] { run(started); });
    ok_ = started->get_future().get();
  }
  ~SettingsPortal() {
    // loop_ is null only when the connection failed, and then run() has already returned. It is
    // set before the promise is fulfilled, so the constructor's wait makes it visible here.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  // How many times the scheme was read.
  int reads() const { return reads_; }

  // The user switches the scheme: the value changes and the signal goes out.
  void set_scheme(std::uint32_t scheme) {
    // Stored before the signal goes out, so a listener that reads again on the signal gets the new
    // value.
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    // Flushing makes sure the signal has left before the caller goes on to wait for its effect.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kXml = R"XML(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

  void run(std::shared_ptr<std::promise<bool>> started) {
    GMainContext* ctx = g_main_context_new();
    // Made thread-default before the connection exists, so the connection's method calls and
    // callbacks are dispatched on this context, by this thread.
    g_main_context_push_thread_default(ctx);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      // A connection of its own rather than the shared session connection, registering as a bus
      // client so it can own a name.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    // Reports failure, undoes the context push and returns without a loop, leaving loop_ null.
    if (!bus_) {
      started->set_value(false);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer p) {
          auto* self = static_cast<SettingsPortal*>(p);
          const gchar *ns = nullptr, *key = nullptr;
          // The "&s" format borrows both strings from params without copying them.
          g_variant_get(params, "(&s&s)", &ns, &key);
          // Any other namespace or key answers NotFound and is not counted in reads_.
          if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
          }
          ++self->reads_;
          GVariant* v = g_variant_new_uint32(self->scheme_);
          // "Read" wraps the value once more than "ReadOne".
          if (g_strcmp0(method, "Read") == 0) v = g_variant_new_variant(v);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
          // The version property always reads 2.
          return g_variant_new_uint32(2);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    std::atomic<bool> owned{false};
    // With REPLACE, the name is taken over from an existing owner if that owner allows it. Only
    // acquisition sets the flag, and nothing is done when the name is lost.
    g_bus_own_name_on_connection(
        bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        +[](GDBusConnection*, const gchar*, gpointer p) { *static_cast<std::atomic<bool>*>(p) = true; }, nullptr,
        &owned, nullptr);
    loop_ = g_main_loop_new(ctx, FALSE);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!owned && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx, TRUE);
    started->set_value(owned.load());
    g_main_loop_run(loop_);
    // After quit, everything is released in reverse order of creation, and the connection is
    // closed before its last reference is dropped.
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  bool ok_ = false;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Atomic because set_scheme writes it on the caller's thread while the method handler reads it
  // on the portal thread.
  std::atomic<std::uint32_t> scheme_;
  // Incremented on the portal thread and read through reads() from the test thread.
  std::atomic<int> reads_{0};
};

}  // namespace quarn::testing
