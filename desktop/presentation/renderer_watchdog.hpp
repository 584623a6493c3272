// The renderer watchdog: every 30 seconds, while its generation is current
// and diagnostics run, it pings the visible main window's page and, when no
// pong with that sequence came back within 10 seconds of undisturbed time,
// records the renderer as unresponsive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "desktop/common/subsystems.hpp"

namespace qm::tray {

// What the watchdog needs of the world; tests drive the clocks and the page.
struct WatchdogHooks {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<bool()> diagnostics_running;
  // Whether a usable main window is visible.
  std::function<bool()> window_visible;
  // Makes the page call tray_diagnostics_pong with `sequence`; false when
  // the script could not be run.
  std::function<bool(std::uint64_t sequence)> ping;
  // Whether the page failed to run the ping with `sequence` (its script threw
  // or was refused): such a round says nothing about the renderer.
  std::function<bool(std::uint64_t sequence)> ping_failed;
  std::function<void()> record_unresponsive;
};

// The loop of the watchdog started for `generation`; returns once the
// generation changed or diagnostics stopped.
void run_watchdog(DiagnosticsWatchdog& watchdog, std::uint64_t generation, const WatchdogHooks& hooks);

// The thread body for the application: `run_watchdog` with the real clocks,
// the main window and the diagnostics subsystem.
void run_diagnostics_watchdog(Application& app, std::uint64_t generation);

}  // namespace qm::tray
