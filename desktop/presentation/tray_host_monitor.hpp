// The tray host monitor: for the life of the process it checks whether the
// session bus has a status-notifier host (the name
// org.kde.StatusNotifierWatcher has an owner). A host that goes missing is
// told to the user once per loss and answered with the main window as a
// fallback; every change of state rebuilds the tray menu.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/common/tray_services.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray {

// One check over a new connection to the bus at `address` (the session
// bus's address when none is given); the connection is closed afterwards.
[[nodiscard]] TrayHostState probe_tray_host(const std::optional<std::string>& address = std::nullopt);

// The main-thread task a change of state asks for.
enum class TrayHostTask { report_missing, rebuild_menu };

// What the monitor does besides probing, so that tests can watch it and
// drive its clock.
struct TrayHostMonitorHooks {
  std::function<TrayHostState()> probe;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<void(const std::string&)> write_line;
  std::function<void(TrayHostTask)> post;
};

// The monitor's state between passes.
class TrayHostMonitor {
 public:
  TrayHostMonitor(std::shared_ptr<std::atomic<std::uint8_t>> shared_state, TrayHostMonitorHooks hooks);
  // One pass: probe, report a change, and return the delay before the next.
  std::chrono::seconds pass();
  // Passes forever (or while `keep_going` says so), sleeping between them.
  void run(const std::function<bool()>& keep_going = {});

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> m_shared;
  TrayHostMonitorHooks m_hooks;
  std::optional<TrayHostState> m_last;
  std::size_t m_fallbacks = 0;
};

// The standard-error line of a state ("[quillmesh-tray] tray_host_state=...").
[[nodiscard]] std::string tray_host_state_line(TrayHostState state);

// On the main thread: rebuild the menu, notify the user and show the main window.
void report_tray_host_missing(shell::Application& app);

// The body of the "tray-host-monitor" thread; never returns.
void watch_tray_host(shell::Application& app, const TrayServices& services);

}  // namespace qm::tray
