// A stand-in org.kde.StatusNotifierWatcher on the session bus, on a thread
// and a main context of its own: a tray started beside it finds a tray host
// and keeps its window closed.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::tray::testing {

inline constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// run() owns the loop and the connection on the watcher's thread; the test's thread reads the two
// lists through locked copies.
class FakeWatcher {
 public:
  // With `reads_menus`, each registration is answered only after the
  // watcher has read the item's menu layout, as a host does when an item
  // appears; `menus()` has what each read gave.
  explicit FakeWatcher(bool reads_menus = false) : m_reads_menus(reads_menus) {
    // Started in the constructor body, when the fields declared after m_thread are initialized
    // too. The wait for m_ready means that a constructed watcher has a loop to quit and has
    // already asked the bus for its name.
    m_thread = std::thread([this] { run(); });
    while (!m_ready.load()) std::this_thread::yield();
  }
  // Quitting the loop lets run() go on to its cleanup, and the join keeps the fields alive until
  // that is done.
  ~FakeWatcher() {
    g_main_loop_quit(m_loop);
    m_thread.join();
  }
  std::vector<std::string> registrations() {
    std::lock_guard lock(m_mutex);
    return m_registrations;
  }
  // The GetLayout answer (or the error text) read at each registration.
  std::vector<std::string> menus() {
    std::lock_guard lock(m_mutex);
    return m_menus;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls on the context that is the thread's default when the object is
    // registered, so this has to come before the registration.
    g_main_context_push_thread_default(context);
    m_loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection so that its calls are served on this context.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The message bus flag makes GDBus introduce the connection to the bus, without which it could
    // not request a name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    m_connection = connection;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The lambdas capture nothing, as C function pointers require; the watcher comes in as the
    // user data given at registration.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          // "&s" borrows the string from parameters, so it is copied when stored.
          g_variant_get(parameters, "(&s)", &service);
          auto* watcher = static_cast<FakeWatcher*>(self);
          // Done before the lock is taken, because read_menu locks the same mutex at its end. It
          // also means that an item seen in registrations() already has its entry in menus(). The
          // item must be able to answer GetLayout while its own registration is still pending.
          if (watcher->m_reads_menus) watcher->read_menu(service);
          {
            std::lock_guard lock(watcher->m_mutex);
            watcher->m_registrations.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          // The interface has two readable properties, so the other branch is
          // IsStatusNotifierHostRegistered, which is always true here.
          return std::string_view(name) == "ProtocolVersion" ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    // Registered before the name is requested, so whoever finds the name also finds the object.
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    m_ready = true;
    g_main_loop_run(m_loop);
    // Closing the connection also gives up the watcher name on the bus.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs on the watcher's thread and blocks its loop, so registrations are handled one after
  // another. The service text is used as a bus name.
  void read_menu(const std::string& service) {
    GError* error = nullptr;
    // Asks for the layout from the root item 0, at unlimited depth (-1); the empty name list
    // requests all properties.
    GVariant* layout =
        g_dbus_connection_call_sync(m_connection, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    std::string text;
    if (layout != nullptr) {
      gchar* printed = g_variant_print(layout, FALSE);
      text = printed;
      g_free(printed);
      g_variant_unref(layout);
    } else {
      text = std::string("error: ") + (error != nullptr ? error->message : "no answer");
      if (error != nullptr) g_error_free(error);
    }
    // Locked only after the bus call, so the test can read the lists while an item is slow to
    // answer.
    std::lock_guard lock(m_mutex);
    m_menus.push_back(std::move(text));
  }

  bool m_reads_menus = false;
  GDBusConnection* m_connection = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_ready{false};
  GMainLoop* m_loop = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_registrations;
  std::vector<std::string> m_menus;
};

}  // namespace qm::tray::testing
