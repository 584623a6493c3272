// The application update worker in the running tray: its start with the
// command-line operations, the safe point read from the tray's shared state,
// the publisher (the window event "application-update-projection", the tray
// menu, and the exit with code 0 once an update has been handed to the
// restart) and the desktop notices; and the window's three update commands,
// thin clients of the worker that answer the state a fresh check left.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/common/dispatch.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/updates/update_worker.hpp"

namespace qm::tray::updates {

// Asks for a check and waits until it has run: false once a check requested
// here has finished, true when none will run (stopping, or the worker gone).
[[nodiscard]] bool request_application_update_check(const ApplicationUpdateHandle& handle);

// The blocking bodies of the window commands: the state after their request
// and one completed check, or the error text.
[[nodiscard]] std::expected<ApplicationUpdateProjection, std::string> check_application_updates_blocking(
    const ApplicationUpdateHandle& handle);
[[nodiscard]] std::expected<ApplicationUpdateProjection, std::string> apply_application_update_blocking(
    const ApplicationUpdateHandle& handle);
[[nodiscard]] std::expected<ApplicationUpdateProjection, std::string> set_application_updates_blocking(
    const ApplicationUpdateHandle& handle, bool enabled);

// Sets the bodies of `tray_check_application_updates`,
// `tray_apply_application_update` and `tray_set_application_updates`; each
// finds the worker's handle in the application's managed state.
void add_application_update_command_bodies(CommandBodies& bodies);

// The safe point of the running tray: no window holding the tray, no skills
// check or skill update in flight, no tray activity, a supervisor with a
// status, and wake activation idle.
[[nodiscard]] bool tray_update_safe_point(shell::Application& app);

// The application updates subsystem of the running tray: `start` also
// places the worker's handle in the managed state.
[[nodiscard]] std::shared_ptr<ApplicationUpdates> make_tray_application_updates();

}  // namespace qm::tray::updates
