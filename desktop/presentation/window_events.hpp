// The application-level event glue: the renderer watchdog's switch, the
// application menu's quit, and the window events (a close hides the window;
// the main window's end gives the tray back to the native side).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "desktop/common/subsystems.hpp"
#include "desktop/shell/webview_window.hpp"

namespace qm::tray {

// Ends the application through the full shutdown; nothing while an uninstall runs.
void quit_application(Application& app);

// Quits on the id "application-quit"; every other id is left to others.
void handle_application_menu_event(Application& app, std::string_view id);

// How long the main window stays hidden before its web view is let go.
inline constexpr std::chrono::milliseconds kWindowReleaseDelay{180'000};

// A close request of any window hides it, and for "main" starts the wait after
// which a window still hidden is destroyed, so that a tray whose window was
// opened once drops back to the cost of one never opened; the destruction of
// "main" releases the tray.
void handle_window_event(Application& app, const shell::WindowEvent& event);

// The wait before a hidden main window is destroyed: kWindowReleaseDelay, or
// in a test build QM_TRAY_TEST_WINDOW_RELEASE_MS when set to a whole number.
[[nodiscard]] std::chrono::milliseconds window_release_delay();

// Starts the release wait for the main window as it is hidden now.
void schedule_main_window_release(Application& app);

// Keeps the main window's page while a setup action that the page started
// (a sign-in, the command-line install, connecting the coding tools) runs, so
// that the page that awaits it tells its result and goes on with setup: a
// hidden window whose release wait ends meanwhile is kept, and the wait starts
// again when the last such action has ended. Made and ended on any thread.
class SetupActionHold {
 public:
  explicit SetupActionHold(Application& app);
  SetupActionHold(const SetupActionHold&) = delete;
  SetupActionHold& operator=(const SetupActionHold&) = delete;
  ~SetupActionHold();

 private:
  Application& m_app;
};

// True while a SetupActionHold is alive.
[[nodiscard]] bool setup_action_running();

// Asks the supervisor worker to take the tray back, without waiting; nothing while it stops.
void release_tray_after_window_destroyed(SupervisorHandle& supervisor);

// The body of a watchdog thread started for `generation`.
using WatchdogBody = std::function<void(Application&, std::uint64_t generation)>;

// Switches renderer diagnostics on or off: tells the pages, moves the
// watchdog to a new generation and, when on, starts a detached watchdog thread
// running `body` for it.
void set_renderer_watchdog_enabled(Application& app, bool enabled, const WatchdogBody& body);

}  // namespace qm::tray
