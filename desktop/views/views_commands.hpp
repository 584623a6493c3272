// The window's rooms and skills commands: the joined rooms snapshot, the
// skills snapshot, a skills check through the supervisor worker, and the
// number of skill updates the window is applying.
#pragma once

#include "desktop/common/dispatch.hpp"

namespace qm::tray::views {

void add_views_command_bodies(CommandBodies& bodies);

}  // namespace qm::tray::views
