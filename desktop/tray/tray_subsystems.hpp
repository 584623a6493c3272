// The tray's composition root: the subsystems the running program uses, and
// the managed state through which they reach each other (the attention
// snapshot the native menu reads, the window events of the supervisor's
// ticks, the restart flag of application updates, the notification
// platform, the packaged-toolkit convergence slot).
#pragma once

#include <memory>

#include "desktop/common/subsystems.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray {

// The subsystems of the running tray, each the real one.
[[nodiscard]] Subsystems tray_subsystems();

// Installs `subsystems` and the state that joins them as managed state of
// `app`, before setup runs.
void install_tray_subsystems(Application& app, std::shared_ptr<Subsystems> subsystems);

// Sends the attention projection to the window while its front end holds
// the tray, then asks for the native tray's refresh (which leaves the tray
// alone while the front end holds it); nothing is sent once shutdown began.
void emit_attention_projection(Application& app);

}  // namespace qm::tray
