/*
 * Creates the single shell window under kMainWindowLabel or brings the existing one forward, and
 * does nothing without a GtkShell or during an uninstall.
 */
#include "desktop/tray/main_window_stand_in.hpp"

#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray {

void ShellMainWindow::create(Application& app, bool show) {
  auto* shell = dynamic_cast<shell::GtkShell*>(&app);
  if (shell == nullptr) return;
  if (auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) return;
  if (auto* existing = shell->window(shell::kMainWindowLabel)) {
    if (show) {
      existing->show();
      existing->focus();
    }
    return;
  }
  shell::WindowSpec spec;
  spec.label = std::string(shell::kMainWindowLabel);
  // A window made hidden here is found again by its label.
  spec.visible = show;
  auto& created = shell->create_window(spec);
  if (show) created.focus();
}

}  // namespace qm::tray
