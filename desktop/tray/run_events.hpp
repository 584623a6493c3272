// The tray's run-event handler and its shutdown sequence: closing the last
// window does not end the tray; an exit with a code, or one asked for while
// an environment switch runs, stops the background work in order first.
#pragma once

#include "desktop/shell/application.hpp"

namespace qm::tray {

// Handles one run event of the event loop (on the main thread).
void handle_run_event(shell::Application& app, const shell::RunEvent& event);

// Stops diagnostics, application updates, the supervisor, the telemetry relay
// child and wake activation, in that order; what is not installed is skipped,
// and every stop may run again without effect.
void shut_down_tray(shell::Application& app);

// Rebuilds the tray menu on the main thread (the tray-host monitor's task).
void post_tray_menu_rebuild(shell::Application& app);

}  // namespace qm::tray
