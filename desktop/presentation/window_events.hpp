// The application-level event glue: the renderer watchdog's switch, the
// application menu's quit, and the window events (a close hides the window;
// the main window's end gives the tray back to the native side).
#pragma once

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

// A close request of any window hides it; the destruction of "main" releases the tray.
void handle_window_event(Application& app, const shell::WindowEvent& event);

// Asks the supervisor worker to take the tray back, without waiting; nothing while it stops.
void release_tray_after_window_destroyed(SupervisorHandle& supervisor);

// The body of a watchdog thread started for `generation`.
using WatchdogBody = std::function<void(Application&, std::uint64_t generation)>;

// Switches renderer diagnostics on or off: tells the pages, moves the
// watchdog to a new generation and, when on, starts a detached watchdog thread
// running `body` for it.
void set_renderer_watchdog_enabled(Application& app, bool enabled, const WatchdogBody& body);

}  // namespace qm::tray
