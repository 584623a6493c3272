// The bodies of the renderer bridge's tray commands and of the window and
// utility commands, added to the dispatcher's table of bodies.
#pragma once

#include "desktop/common/dispatch.hpp"

namespace qm::tray::bridge {

// Sets the bridge's bodies in `bodies`.
void add_bridge_command_bodies(CommandBodies& bodies);

}  // namespace qm::tray::bridge
