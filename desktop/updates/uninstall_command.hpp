// `tray_begin_app_uninstall`: the uninstall run wired to the running tray —
// its supervisor, telemetry relay, diagnostics, wake activation, main window
// and launch-at-login entry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "desktop/common/dispatch.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray::updates {

// What the run asks of the main window, carried out on the main thread.
struct UninstallWindow {
  // Hides the main window when it exists.
  std::function<void(shell::Application&)> hide;
  // Runs a script in the main window when it exists.
  std::function<void(shell::Application&, const std::string& script)> evaluate;
};

// The script that empties the window's web storage (45 bytes).
inline constexpr std::string_view kClearStorageScript = "localStorage.clear(); sessionStorage.clear();";

// Sets the body of `tray_begin_app_uninstall`, which only the page of the
// window "main" may call, and only while its front end holds the tray; and
// of `tray_launch_windows_uninstaller`, which on this platform always refuses.
void add_uninstall_command_body(CommandBodies& bodies, UninstallWindow window);

}  // namespace qm::tray::updates
