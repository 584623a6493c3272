// A stand-in notification service for tests: it owns
// org.freedesktop.Notifications on the session bus, records every Notify and
// CloseNotification call, lists "actions" or not, can refuse every
// notification, and emits the signals a real server emits.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::tray::testing {

// GDBus checks incoming argument types against this text before on_call runs, so the format
// strings there must agree with it: Notify takes (susssasa{sv}i) and answers (u).
inline constexpr const char* kNotificationsIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// A notification service that records every call; it can list "actions" or
// not, list "body-markup" or not, and refuse every notification.
class StandInService {
 public:
  // What one Notify carried, as far as tests look at it. Of the hints only the keys are kept, and
  // actions holds the raw array in order, which by the protocol alternates key and label.
  struct Call {
    std::string app_name;
    std::string title;
    std::string body;
    std::vector<std::string> actions;
    std::vector<std::string> hint_keys;
    std::int32_t timeout = 0;
  };

  // `notify_delay` and `capabilities_delay`: how long each Notify or
  // GetCapabilities is held before its answer, as a slow service does.
  StandInService(bool lists_actions, bool refuses, std::chrono::milliseconds notify_delay = {},
                 std::chrono::milliseconds capabilities_delay = {})
      : StandInService(lists_actions, refuses, notify_delay, capabilities_delay, -1, {}, {}) {}
  // As above; only the first `slow_notifies` Notify calls are held (all of
  // them when negative), counting only those titled `slow_title` when it is
  // given; with a `log_path` every answered Notify and every close is
  // appended there as a line of JSON.
  StandInService(bool lists_actions, bool refuses, std::chrono::milliseconds notify_delay,
                 std::chrono::milliseconds capabilities_delay, int slow_notifies, std::string slow_title,
                 std::string log_path)
      : m_lists_actions(lists_actions),
        m_refuses(refuses),
        m_notify_delay(notify_delay),
        m_capabilities_delay(capabilities_delay),
        m_slow_notifies(slow_notifies),
        m_slow_title(std::move(slow_title)),
        m_log_path(std::move(log_path)) {
    // Started in the body and not in the initialiser list, because run() uses the mutexes and
    // condition variables declared after m_thread, and they must exist first.
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    // Once this returns, the context, loop, bus and ownership result are all set, so other threads
    // may use them without a lock. The predicate also covers a worker that was ready before the
    // wait began.
    m_ready.wait(lock, [&] { return m_started; });
  }
  // The order matters. A handler blocked on a hold occupies the loop thread, so quit could never
  // run before the release. The worker has owned the context since it pushed it, so quit is queued
  // there and is not lost even if the loop has yet to start. The join keeps the members alive
  // until the worker is done, including any delay still being slept through.
  ~StandInService() {
    release_held();
    g_main_context_invoke(m_context, quit, m_loop);
    m_thread.join();
  }
  // The worker thread and the D-Bus registration both hold this object's address, so it cannot be
  // copied.
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // False when there is no session bus or another service already has the name. Check it before
  // emitting signals, which need the connection.
  [[nodiscard]] bool owns_name() const { return m_owned; }
  // False once the bus connection has closed (the bus ended).
  [[nodiscard]] bool connected() const { return m_bus != nullptr && !g_dbus_connection_is_closed(m_bus); }
  // Whether GetCapabilities lists "body-markup" (it does unless told).
  void set_lists_body_markup(bool lists) { m_lists_body_markup.store(lists); }
  [[nodiscard]] int capability_calls() const { return m_capability_calls.load(); }
  // Ids that clients asked to close, in order of arrival. A close that a test announces through
  // close_notification is not added.
  std::vector<guint32> closed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }
  // The entry at index n was given id n + 1, and refused notifications are included. The result is
  // a copy, so it does not grow while a test looks at it.
  std::vector<Call> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  // From now until `release_held`, every GetCapabilities (or Notify) call
  // waits unanswered, as a hung service leaves it; each is then answered as
  // usual. The call is counted (or recorded) as soon as it arrives.
  void hold_capabilities() {
    std::lock_guard lock(m_hold_mutex);
    m_hold_capabilities = true;
  }
  void hold_notifies() {
    std::lock_guard lock(m_hold_mutex);
    m_hold_notifies = true;
  }
  // Clears both holds together and does nothing when none is set, which lets the destructor call
  // it unconditionally.
  void release_held() {
    {
      std::lock_guard lock(m_hold_mutex);
      m_hold_capabilities = false;
      m_hold_notifies = false;
    }
    m_hold_changed.notify_all();
  }
  // Emits from the calling thread without going through the loop, so it works even while a handler
  // is held. The flush returns after the signal has been written to the bus; the id is not checked
  // against the recorded calls.
  void invoke_action(guint32 id, const std::string& key) {
    g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key.c_str()), nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
  }
  // Used by tests directly and by on_call after each CloseNotification, so clients see the same
  // signal either way.
  void close_notification(guint32 id) {
    g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2U), nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
  }

 private:
  // `text` as the inside of a JSON string.
  static std::string escaped(const std::string& text) {
    // Control characters become spaces, so an entry always stays on one line, but the original
    // text cannot be fully recovered. The cast to unsigned char matters where char is signed: the
    // bytes of a UTF-8 character would be negative and all turn into spaces.
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += ' ';
      } else {
        out += c;
      }
    }
    return out;
  }
  // Takes m_mutex, which is not recursive, so callers must have released it. The file is opened
  // and closed for each line, so the text is written out by the time this returns.
  void log_line(const std::string& line) {
    if (m_log_path.empty()) return;
    std::lock_guard lock(m_mutex);
    std::ofstream(m_log_path, std::ios::app) << line << "\n";
  }

  // Blocks the only loop thread, so while one call is held all later calls of any method queue
  // behind it. The pointer to member picks which of the two flags to wait on.
  void wait_while_held(bool StandInService::*hold) {
    std::unique_lock lock(m_hold_mutex);
    m_hold_changed.wait(lock, [&] { return !(this->*hold); });
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  // Runs on the worker thread, one call at a time, with data being the service itself. Each path
  // answers the invocation exactly once, as answering gives up the handler's reference to it.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInService*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      self->m_capability_calls.fetch_add(1);
      self->wait_while_held(&StandInService::m_hold_capabilities);
      if (self->m_capabilities_delay.count() > 0) std::this_thread::sleep_for(self->m_capabilities_delay);
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->m_lists_body_markup.load()) g_variant_builder_add(&caps, "s", "body-markup");
      if (self->m_lists_actions) g_variant_builder_add(&caps, "s", "actions");
      // Building the tuple consumes the stack builder, so it needs no clearing.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    if (g_strcmp0(method, "Notify") == 0) {
      Call call;
      const gchar* app = nullptr;
      guint32 replaces = 0;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      // The strings marked "&" are borrowed from parameters and must not be freed, while the two
      // iterators are allocated here and are freed below.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &call.timeout);
      call.app_name = app;
      call.title = summary;
      call.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        call.hint_keys.emplace_back(key);
        // The key is borrowed but each value comes with its own reference, which has to be dropped
        // in every round.
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      guint32 id = 0;
      bool slow = false;
      {
        std::lock_guard lock(self->m_mutex);
        self->m_calls.push_back(call);
        // Taken after the push, so ids start at 1; the protocol does not allow 0 as an id.
        id = static_cast<guint32>(self->m_calls.size());
        // With slow_notifies 1 and slow_title "A", a "B" is neither slow nor counted, the first
        // "A" is slow (0 < 1) and the second is not (1 < 1 fails). The count goes up under the
        // same lock that records the call.
        if (self->m_slow_title.empty() || call.title == self->m_slow_title) {
          slow = self->m_slow_notifies < 0 || self->m_slow_seen < self->m_slow_notifies;
          ++self->m_slow_seen;
        }
      }
      // Waits with m_mutex released, so a test can see the call through calls() while it is still
      // unanswered. A slow call that was held sleeps its delay after the release as well.
      self->wait_while_held(&StandInService::m_hold_notifies);
      if (slow && self->m_notify_delay.count() > 0) std::this_thread::sleep_for(self->m_notify_delay);
      // A refused notification has already been recorded and has used up an id, but it writes no
      // log line.
      if (self->m_refuses) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                   "notifications are off");
      } else {
        // Written before the answer, so a client that has its reply can rely on the line being
        // there, for example {"notify":1,"title":"Hi","body":"There"}.
        self->log_line(R"({"notify":)" + std::to_string(id) + R"(,"title":")" + escaped(call.title) + R"(","body":")" +
                       escaped(call.body) + R"("})");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      }
      return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
      // As a real server does: the close is answered and announced.
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->m_mutex);
        self->m_closed.push_back(id);
      }
      self->log_line(R"({"closed":)" + std::to_string(id) + "}");
      // The method has no results, so an empty reply is enough. It is sent before the signal, and
      // the client receives the two in that order.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->close_notification(id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    m_context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers calls to the context that is the
    // thread's default at registration.
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsIntrospection, nullptr);
    const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    guint registration = 0;
    // Without a bus the loop still runs, so construction and destruction work as usual and
    // owns_name() stays false.
    if (m_bus != nullptr) {
      // The object is registered before the name is requested, so a client that sees the name
      // appear finds the methods already there.
      registration = g_dbus_connection_register_object(m_bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
      // Flag 4 asks the bus not to queue the request, so a name that is already taken fails at
      // once. Reply code 1 means this connection is now the primary owner.
      GVariant* reply =
          g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4U),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        m_owned = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      // Set under the mutex so that the constructor cannot check the flag, miss the change and
      // then sleep through the notification.
      std::lock_guard lock(m_mutex);
      m_started = true;
    }
    m_ready.notify_all();
    g_main_loop_run(m_loop);
    if (m_bus != nullptr) {
      GVariant* reply =
          g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      // From here on no new call is routed to this object, which is about to be destroyed.
      g_dbus_connection_unregister_object(m_bus, registration);
      g_object_unref(m_bus);
    }
    g_dbus_node_info_unref(node);
    // Runs whatever is still queued, without blocking, while the loop and this object exist.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_loop_unref(m_loop);
    // Has to happen on the thread that pushed the context, and before its last reference here is
    // dropped.
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  // The settings from here to the two delays, and likewise m_slow_notifies, m_slow_title and
  // m_log_path, are fixed before the worker starts and are read without a lock.
  bool m_lists_actions;
  bool m_refuses;
  std::chrono::milliseconds m_notify_delay;
  std::chrono::milliseconds m_capabilities_delay;
  int m_slow_notifies = -1;
  int m_slow_seen = 0;
  std::string m_slow_title;
  std::string m_log_path;
  std::atomic<int> m_capability_calls{0};
  std::atomic<bool> m_owned{false};
  std::atomic<bool> m_lists_body_markup{true};
  // Guards only the two hold flags, apart from m_mutex, which covers the recorded data.
  std::mutex m_hold_mutex;
  std::condition_variable m_hold_changed;
  bool m_hold_capabilities = false;
  bool m_hold_notifies = false;
  // These three are set by the worker before it reports m_started and released only after the
  // destructor has asked it to quit.
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_bus = nullptr;
  std::thread m_thread;
  // Guards m_started, m_slow_seen, m_calls and m_closed, and keeps log lines from mixing.
  std::mutex m_mutex;
  std::condition_variable m_ready;
  bool m_started = false;
  // Only ever grows. Ids come from its size, so removing an entry would hand out the same id
  // twice.
  std::vector<Call> m_calls;
  std::vector<guint32> m_closed;
};

}  // namespace qm::tray::testing
