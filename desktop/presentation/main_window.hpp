// The tray's one window, "main", showing the embedded front end: built
// lazily with its header bar, brought back on demand (closing it only hides
// it), and, when its web view cannot be made, reported on standard error, in
// the menu and in a notification while the tray goes on without a window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/common/subsystems.hpp"
#include "desktop/shell/webview_window.hpp"

namespace qm::tray {

// The marker text the page-load handler writes (44 bytes).
inline constexpr std::string_view kRendererSmokeMarker = "settings webview rendered by host WebKitGTK\n";

// The main window of `app` with its web view, or null when there is none.
[[nodiscard]] shell::WebviewWindow* main_webview(Application& app);

// Creates the main window when it is missing and, with `show`, restores,
// shows and focuses it. Does nothing while an uninstall runs.
void create_main_window(Application& app, bool show);

// The failure path of a window that could not be built, with its reason word
// ("runtime", "duplicate_label", "asset_not_found", "io", "invalid_url", "other").
void report_main_window_failure(Application& app, std::string_view reason);

// Writes the marker text to `path`; failures are ignored.
void write_renderer_smoke_marker(const std::string& path);

class TrayMainWindow final : public MainWindow {
 public:
  void create(Application& app, bool show) override { create_main_window(app, show); }
};

}  // namespace qm::tray
