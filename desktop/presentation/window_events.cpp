#include "desktop/presentation/window_events.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "desktop/common/thread_names.hpp"
#include "desktop/presentation/main_window.hpp"
#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray {

void quit_application(Application& app) {
  if (auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) return;
  app.exit(0);
}

void handle_application_menu_event(Application& app, std::string_view id) {
  if (id == "application-quit") quit_application(app);
}

void release_tray_after_window_destroyed(SupervisorHandle& supervisor) {
  if (supervisor.stopping.load()) return;
  supervisor.renderer_hand_off->store(true);
  if (supervisor.release_tray) supervisor.release_tray();
}

void handle_window_event(Application& app, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested: {
      if (event.prevent_close) event.prevent_close();
      auto* shell = dynamic_cast<shell::GtkShell*>(&app);
      if (shell == nullptr) return;
      shell::WebviewWindow* main = main_webview(app);
      shell::WebviewWindow* target =
          main != nullptr && main->label() == event.label ? main : shell->window(event.label);
      if (target != nullptr) target->hide();
      return;
    }
    case shell::WindowEvent::Kind::destroyed:
      if (event.label != shell::kMainWindowLabel) return;
      if (auto supervisor = app.state().get<SupervisorHandle>()) release_tray_after_window_destroyed(*supervisor);
      return;
  }
}

void set_renderer_watchdog_enabled(Application& app, bool enabled, const WatchdogBody& body) {
  app.emit("tray-diagnostics-enabled", json::Value(enabled));
  const auto watchdog = app.state().get<DiagnosticsWatchdog>();
  if (!watchdog) return;
  const std::uint64_t generation = watchdog->generation.fetch_add(1) + 1;
  watchdog->enabled.store(enabled);
  if (!enabled || !body) return;
  try {
    std::thread([&app, body, generation] {
      (void)thread_names::name_this_thread(thread_names::kWindowDiagnostic);
      body(app, generation);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace qm::tray
