// The main window until its own subsystem lands: the shell window "main"
// showing the application's page.
#pragma once

#include "desktop/common/subsystems.hpp"

namespace qm::tray {

class ShellMainWindow final : public MainWindow {
 public:
  void create(Application& app, bool show) override;
};

}  // namespace qm::tray
