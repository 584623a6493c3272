// Freedesktop notifications through GDBus. Each bus call gets a private
// connection of its own on a detached thread: a hung notification service
// holds only that thread, and the worker waits a bounded time for the answer.
#include "desktop/notify/desktop_notifier.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/attention/route.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/diagnostics/vocabulary.hpp"

namespace qm::tray::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kMaxThreads = 16;

std::atomic<int> g_live_threads{0};

// The loops of the notifications whose actions are watched, so that the
// tray's quit can end them; once it has, no new watch starts.
std::mutex g_watches_mutex;
std::vector<GMainLoop*> g_watch_loops;
bool g_watches_ended = false;

// Adds `loop` to the watched ones; false once the tray is quitting.
bool register_watch(GMainLoop* loop) {
  std::lock_guard lock(g_watches_mutex);
  if (g_watches_ended) return false;
  g_watch_loops.push_back(loop);
  return true;
}

void unregister_watch(GMainLoop* loop) {
  std::lock_guard lock(g_watches_mutex);
  std::erase(g_watch_loops, loop);
}
std::atomic<int> g_unresolved{0};
std::atomic<bool> g_probe_in_flight{false};

// Takes one of `limit` slots of `counter`; false when all are taken.
bool reserve(std::atomic<int>& counter) {
  int seen = counter.load();
  while (seen < kMaxThreads) {
    if (counter.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

// One byte handed from a thread to its waiter; a late send is kept and read
// by nobody.
class OneByte {
 public:
  void send(std::uint8_t value) {
    {
      std::lock_guard lock(m_mutex);
      if (m_value) return;
      m_value = value;
    }
    m_ready.notify_all();
  }
  std::optional<std::uint8_t> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_ready.wait_until(lock, deadline, [&] { return m_value.has_value(); });
    return m_value;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::optional<std::uint8_t> m_value;
};

// A private connection to the session bus, or null.
GDBusConnection* open_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

void close_bus(GDBusConnection* bus) {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// The capabilities the service lists, or none when it does not answer.
std::optional<std::vector<std::string>> capabilities(int timeout_ms) {
  GDBusConnection* bus = open_session_bus();
  if (bus == nullptr) return std::nullopt;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  close_bus(bus);
  if (reply == nullptr) return std::nullopt;
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* item = nullptr;
  while (g_variant_iter_next(iter, "&s", &item)) out.emplace_back(item);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

using Activation = std::function<void(const std::string& key)>;
using DiagnosticSink = FreedesktopNotificationPlatform::DiagnosticSink;

// What a notification thread shares with its waiter.
struct Delivery {
  std::string title;
  std::string body;
  Activation activation;
  DiagnosticSink report;
  OneByte outcome;
  std::atomic<bool> released{false};
  // 0 pending, 1 shown (the service returned an id and the outcome is on its
  // way), 2 abandoned (the waiter gave up first); it changes once, from 0.
  std::atomic<std::uint8_t> handshake{0};

  // Gives the unresolved slot back once, whichever side comes first.
  void release() {
    if (!released.exchange(true)) g_unresolved.fetch_sub(1);
  }
};

struct Watch {
  GMainLoop* loop = nullptr;
  guint32 id = 0;
  Delivery* delivery = nullptr;
};

// The first action for this notification ends the watch, as does its close.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    if (id != watch->id) return;
    if (watch->delivery->activation) watch->delivery->activation(key);
    g_main_loop_quit(watch->loop);
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (id == watch->id) g_main_loop_quit(watch->loop);
  }
}

// A bus connection that closes ends the watch: no signal can come any more.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  g_main_loop_quit(static_cast<Watch*>(data)->loop);
}

// Ends a watch whose service never announced the expiry close.
gboolean on_watch_overdue(gpointer data) {
  g_main_loop_quit(static_cast<Watch*>(data)->loop);
  return G_SOURCE_REMOVE;
}

void close_notification(GDBusConnection* bus, guint32 id) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// Closes notification `id` over a connection of its own; the outcome is not
// looked at.
void close_attention_notification(guint32 id) {
  GDBusConnection* bus = open_session_bus();
  if (bus == nullptr) return;
  close_notification(bus, id);
  close_bus(bus);
}

// The cancel channel of an expiry thread.
class ExpiryCancel {
 public:
  void cancel() {
    {
      std::lock_guard lock(m_mutex);
      m_cancelled = true;
    }
    m_changed.notify_all();
  }
  // True when cancelled before `lifetime` passed.
  bool wait_for(std::chrono::milliseconds lifetime) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, lifetime, [&] { return m_cancelled; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_cancelled = false;
};

// The body of the expiry thread: closes the notification when its lifetime
// ends first; a cancel drops the close.
void run_notification_expiry(const std::shared_ptr<ExpiryCancel>& cancel, std::chrono::milliseconds lifetime,
                             guint32 id) {
  (void)thread_names::name_this_thread(thread_names::kNotificationExpiry);
  if (!cancel->wait_for(lifetime)) close_attention_notification(id);
}

// The running program's file name, which the service shows as the sender.
std::string application_name() {
  gchar* path = g_file_read_link("/proc/self/exe", nullptr);
  std::string name = "quillmesh-tray";
  if (path != nullptr) {
    name = sender_name_of_executable(path);
    g_free(path);
  }
  return name;
}

// A failure of this module as a diagnostic event (native, notification).
DiagnosticSignal notification_signal(diagnostics::DiagnosticCode code, int line) {
  DiagnosticSignal signal;
  signal.component = SignalComponent::native;
  signal.operation = static_cast<int>(diagnostics::DiagnosticOperation::Notification);
  signal.code = static_cast<int>(code);
  signal.source_label = "desktop/notify/desktop_notifier.cpp";
  signal.source_line = static_cast<std::uint32_t>(line);
  return signal;
}

void report_failure(const Delivery& delivery, int line) {
  if (delivery.report) delivery.report(notification_signal(diagnostics::DiagnosticCode::NotificationFailed, line));
}

// The body of a notification thread: the capabilities, one Notify call and
// one outcome byte. The outcome is 255 only once the service returned an id
// while the waiter still waits; a notification shown after the waiter gave
// up is closed at once, so that nothing reported as not shown stays on
// screen. A shown notification lives until it is acted on, dismissed, or its
// lifetime ends and the expiry thread closes it.
void show_attention_notification(const std::shared_ptr<Delivery>& delivery, NotifierTimings timings) {
  (void)thread_names::name_this_thread(thread_names::kNotification);
  const auto fail = [&](int line) {
    report_failure(*delivery, line);
    delivery->outcome.send(0);
    delivery->release();
  };
  const int call_timeout = static_cast<int>(timings.wait.count() * 2);
  const auto listed = capabilities(call_timeout);
  if (!listed) return fail(__LINE__);
  bool with_actions = false;
  bool with_markup = false;
  for (const auto& capability : *listed) {
    with_actions = with_actions || capability == "actions";
    with_markup = with_markup || capability == "body-markup";
  }
  // The summary is always plain text; a body is markup only for a service
  // that says it reads markup, so only there are "&", "<" and ">" escaped.
  const std::string body = with_markup ? supervisor::escape_notification_text(delivery->body) : delivery->body;
  // Nobody waits any more: nothing is shown, and the next poll tries again.
  if (delivery->handshake.load() == 2) return;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = open_session_bus();
  if (bus == nullptr) {
    fail(__LINE__);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return;
  }
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  Watch watch;
  watch.loop = loop;
  watch.delivery = delivery.get();
  // Subscribed before the notification exists, so that no early signal is missed.
  const guint subscription =
      with_actions ? g_dbus_connection_signal_subscribe(bus, kService, kInterface, nullptr, kPath, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &watch, nullptr)
                   : 0;
  const gulong closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &watch);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (with_actions) {
    g_variant_builder_add(&actions, "s", std::string(kActionId).c_str());
    g_variant_builder_add(&actions, "s", std::string(kActionLabel).c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const auto expire_ms = static_cast<gint32>(std::min<std::int64_t>(timings.lifetime.count(), G_MAXINT32));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", application_name().c_str(), 0U, "", delivery->title.c_str(),
                                       body.c_str(), &actions, &hints, expire_ms);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, call_timeout, nullptr, nullptr);
  if (reply == nullptr) {
    fail(__LINE__);
  } else {
    g_variant_get(reply, "(u)", &watch.id);
    g_variant_unref(reply);
    std::uint8_t pending = 0;
    if (!delivery->handshake.compare_exchange_strong(pending, 1)) {
      // The waiter gave up and reported it as not shown.
      close_notification(bus, watch.id);
    } else {
      delivery->outcome.send(255);
      delivery->release();
      auto cancel = std::make_shared<ExpiryCancel>();
      std::optional<std::thread> expiry;
      try {
        expiry.emplace(run_notification_expiry, cancel, timings.lifetime, watch.id);
      } catch (const std::system_error&) {
        // No expiry: the service's own timeout or the user ends it.
      }
      if (with_actions) {
        // The expiry close ends the watch through NotificationClosed; this
        // ends it only when the service never announces that close.
        const auto overdue_ms = std::min<std::int64_t>(timings.lifetime.count() * 2 + 30000, G_MAXUINT);
        GSource* overdue = g_timeout_source_new(static_cast<guint>(overdue_ms));
        g_source_set_callback(overdue, on_watch_overdue, &watch, nullptr);
        g_source_attach(overdue, context);
        if (register_watch(loop)) {
          g_main_loop_run(loop);
          unregister_watch(loop);
        }
        g_source_destroy(overdue);
        g_source_unref(overdue);
      }
      cancel->cancel();
      if (expiry) expiry->join();
    }
  }
  g_signal_handler_disconnect(bus, closed_handler);
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
  close_bus(bus);
  // Lets the unsubscription's pending callbacks go before the context does.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

struct FreedesktopNotificationPlatform::Gate {
  Opener open;
  std::mutex mutex;
  OriginSource origin;
  DiagnosticSink report;
};

bool open_attention_url(std::string_view origin, const std::string& url,
                        const std::function<void(const std::string&)>& open) {
  if (origin.empty() || !open) return false;
  if (!attention::route_for_origin_url(origin, url)) return false;
  open(url);
  return true;
}

std::string sender_name_of_executable(std::string_view link) {
  // The kernel marks the link of a program whose file was replaced while it
  // runs (an update installed under a running tray): the name is the same.
  constexpr std::string_view kReplaced = " (deleted)";
  if (link.ends_with(kReplaced)) link.remove_suffix(kReplaced.size());
  const std::string path(link);
  gchar* base = g_path_get_basename(path.c_str());
  std::string name = "quillmesh-tray";
  if (g_utf8_validate(base, -1, nullptr) && base[0] != '\0' && g_strcmp0(base, "/") != 0 && g_strcmp0(base, ".") != 0)
    name = base;
  g_free(base);
  return name;
}

int live_notification_threads() { return g_live_threads.load(); }

bool end_notification_watches(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(g_watches_mutex);
    g_watches_ended = true;
    for (GMainLoop* loop : g_watch_loops) g_main_loop_quit(loop);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (g_live_threads.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool action_opens_route(std::string_view key) { return key == "default" || key == kActionId || key == kActionLabel; }

FreedesktopNotificationPlatform::FreedesktopNotificationPlatform(Opener open, NotifierTimings timings)
    : m_timings(timings), m_gate(std::make_shared<Gate>()) {
  m_gate->open = std::move(open);
}

void FreedesktopNotificationPlatform::set_origin_source(OriginSource source) {
  std::lock_guard lock(m_gate->mutex);
  m_gate->origin = std::move(source);
}

void FreedesktopNotificationPlatform::set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard lock(m_gate->mutex);
  m_gate->report = std::move(sink);
}

void FreedesktopNotificationPlatform::report(int code, int line) {
  DiagnosticSink sink;
  {
    std::lock_guard lock(m_gate->mutex);
    sink = m_gate->report;
  }
  if (sink) sink(notification_signal(static_cast<diagnostics::DiagnosticCode>(code), line));
}

void FreedesktopNotificationPlatform::open_through(Gate& gate, const std::string& route) {
  OriginSource source;
  {
    std::lock_guard lock(gate.mutex);
    source = gate.origin;
  }
  if (source) (void)open_attention_url(source(), route, gate.open);
}

void FreedesktopNotificationPlatform::open_route(const std::string& route) { open_through(*m_gate, route); }

std::uint8_t FreedesktopNotificationPlatform::submit(const std::string& title, const std::string& body,
                                                     const std::string& route, attention::NotificationCategory) {
  if (!reserve(g_live_threads)) return 0;
  if (!reserve(g_unresolved)) {
    g_live_threads.fetch_sub(1);
    return 0;
  }
  auto delivery = std::make_shared<Delivery>();
  delivery->title = title;
  delivery->body = body;
  {
    std::lock_guard lock(m_gate->mutex);
    delivery->report = m_gate->report;
  }
  // The gate is held weakly: a platform that is gone opens nothing.
  delivery->activation = [gate = std::weak_ptr<Gate>(m_gate), route](const std::string& key) {
    if (!action_opens_route(key)) return;
    if (auto held = gate.lock()) open_through(*held, route);
  };
  const NotifierTimings timings = m_timings;
  try {
    std::thread([delivery, timings] {
      show_attention_notification(delivery, timings);
      // The thread's inputs are let go before its slot is given back.
      delivery->activation = nullptr;
      g_live_threads.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    report(static_cast<int>(diagnostics::DiagnosticCode::WorkerFailed), __LINE__);
    delivery->release();
    g_live_threads.fetch_sub(1);
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  if (auto outcome = delivery->outcome.wait_until(start + m_timings.wait)) return *outcome;
  std::uint8_t expected = 0;
  if (delivery->handshake.compare_exchange_strong(expected, 2)) {
    report(static_cast<int>(diagnostics::DiagnosticCode::NotificationFailed), __LINE__);
    delivery->release();
    return 0;
  }
  return delivery->outcome.wait_until(start + 2 * m_timings.wait).value_or(255);
}

std::uint8_t FreedesktopNotificationPlatform::probe(bool actions) {
  if (g_probe_in_flight.exchange(true)) return 3;
  auto result = std::make_shared<OneByte>();
  const int timeout_ms = static_cast<int>(m_timings.wait.count());
  try {
    std::thread([result, actions, timeout_ms] {
      (void)thread_names::name_this_thread(thread_names::kNotificationProbe);
      const auto listed = capabilities(timeout_ms);
      std::uint8_t code = 3;
      if (listed) {
        code = 0;
        if (actions) {
          code = 2;
          for (const auto& capability : *listed) {
            if (capability == "actions") code = 0;
          }
        }
      }
      g_probe_in_flight.store(false);
      result->send(code);
    }).detach();
  } catch (const std::system_error&) {
    g_probe_in_flight.store(false);
    return 3;
  }
  return result->wait_until(std::chrono::steady_clock::now() + m_timings.wait).value_or(3);
}

std::uint8_t FreedesktopNotificationPlatform::reprobe() { return probe(false); }

std::uint8_t FreedesktopNotificationPlatform::probe_authorization() { return probe(true); }

}  // namespace qm::tray::notify
