/*
 * Polls the session bus for a tray host and turns each change of state into a log line and one
 * main-thread task. The probe opens its own connection each time, pass() compares the result with
 * the previous one, and run() sleeps for the delay that pass() returns. watch_tray_host() wires
 * these steps to the real bus, clock, stderr and main loop. The monitor thread and the menu code
 * share only the atomic state byte; work on subsystems is posted to the main loop.
 */
#include "desktop/presentation/tray_host_monitor.hpp"

#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <thread>

#include "desktop/common/subsystems.hpp"
#include "desktop/shell/main_loop.hpp"

namespace qm::tray {

namespace {

// Waits between probes while no host is available. A lasting outage gives 2, 5, 10, 30 and then 30
// seconds for every further pass.
constexpr std::array<std::chrono::seconds, 4> kFallbackDelays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                              std::chrono::seconds(10), std::chrono::seconds(30)};
// With a host present, a loss may go unnoticed for about this long.
constexpr std::chrono::seconds kAvailableDelay{30};

bool is_fallback(TrayHostState state) { return state != TrayHostState::available; }

}  // namespace

TrayHostState probe_tray_host(const std::optional<std::string>& address) {
  GError* error = nullptr;
  gchar* session_address = nullptr;
  if (!address) {
    session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_address == nullptr) {
      g_clear_error(&error);
      return TrayHostState::bus_unavailable;
    }
  }
  // Opens a private connection instead of the process-wide shared one, so closing it below
  // disturbs no other user of the bus. The MESSAGE_BUS_CONNECTION flag makes GDBus do the Hello
  // handshake, which the bus daemon requires before other calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address ? address->c_str() : session_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Still null when the caller gave an address; g_free accepts that.
  g_free(session_address);
  if (connection == nullptr) {
    g_clear_error(&error);
    return TrayHostState::bus_unavailable;
  }
  // Asks the bus daemon itself, so the call gets an answer even when no watcher runs. The timeout
  // of -1 selects GDBus's default.
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays in place when the call fails: a bus that cannot answer counts as unavailable, not as
  // lacking a watcher.
  TrayHostState state = TrayHostState::bus_unavailable;
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    state = owned ? TrayHostState::available : TrayHostState::watcher_missing;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return state;
}

std::string tray_host_state_line(TrayHostState state) {
  switch (state) {
    case TrayHostState::watcher_missing:
      return "[quillmesh-tray] tray_host_state=watcher_missing; window fallback active\n";
    case TrayHostState::bus_unavailable:
      return "[quillmesh-tray] tray_host_state=bus_unavailable; window fallback active\n";
    case TrayHostState::available:
      break;
  }
  return "[quillmesh-tray] tray_host_state=available; tray host available\n";
}

TrayHostMonitor::TrayHostMonitor(std::shared_ptr<std::atomic<std::uint8_t>> shared_state, TrayHostMonitorHooks hooks)
    : m_shared(std::move(shared_state)), m_hooks(std::move(hooks)) {}

// The first pass always counts as a change because m_last is empty, so even a start with a host
// present writes a line and posts a rebuild.
std::chrono::seconds TrayHostMonitor::pass() {
  const TrayHostState now = m_hooks.probe();
  if (!m_last || *m_last != now) {
    // Stored before the task is posted, so the menu rebuilt by that task reads the new state.
    if (m_shared) m_shared->store(static_cast<std::uint8_t>(now));
    m_hooks.write_line(tray_host_state_line(now));
    // A loss is told to the user; any other change only rebuilds the menu.
    const bool loss = is_fallback(now) && (!m_last || !is_fallback(*m_last));
    // Going from watcher_missing to bus_unavailable, or back, is no new loss: it only rebuilds the
    // menu and does not notify again.
    m_hooks.post(loss ? TrayHostTask::report_missing : TrayHostTask::rebuild_menu);
    // Any change restarts the delays, also one between the two fallback states: after a wait of 30
    // seconds the next is 2 again.
    m_fallbacks = 0;
  }
  m_last = now;
  if (!is_fallback(now)) return kAvailableDelay;
  const auto delay = kFallbackDelays[std::min(m_fallbacks, kFallbackDelays.size() - 1)];
  ++m_fallbacks;
  return delay;
}

void TrayHostMonitor::run(const std::function<bool()>& keep_going) {
  while (!keep_going || keep_going()) m_hooks.sleep(pass());
}

// Each subsystem is checked separately, so a missing one doesn't stop the remaining steps.
void report_tray_host_missing(shell::Application& app) {
  const auto subsystems = app.state().get<Subsystems>();
  if (!subsystems) return;
  if (subsystems->tray_icon) subsystems->tray_icon->rebuild_menu(app, false);
  if (subsystems->attention) {
    subsystems->attention->notify(app, "Quillmesh tray host is unavailable",
                                  "Install or enable the AppIndicator extension to restore the tray icon.",
                                  "auth_system_blocking", false);
  }
  if (subsystems->main_window) subsystems->main_window->create(app, true);
}

void watch_tray_host(shell::Application& app, const TrayServices& services) {
  TrayHostMonitorHooks hooks;
  hooks.probe = [] { return probe_tray_host(); };
  hooks.sleep = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); };
  hooks.write_line = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  // This thread is never joined and can outlive the application object, so
  // it queues straight on the main loop instead of calling into the
  // application; the loop runs the task only while the application runs it.
  hooks.post = [&app](TrayHostTask task) {
    shell::post_to_main_loop([&app, task] {
      if (task == TrayHostTask::report_missing) {
        report_tray_host_missing(app);
      } else if (auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->tray_icon) {
        subsystems->tray_icon->rebuild_menu(app, false);
      }
    });
  };
  TrayHostMonitor(services.tray_host_state, std::move(hooks)).run();
}

}  // namespace qm::tray
