// The window's attention commands: the projection of the current snapshot,
// and the same after a poll of the attention feed run now.
#pragma once

#include "desktop/common/dispatch.hpp"

namespace qm::tray::notify {

void add_attention_command_bodies(CommandBodies& bodies);

}  // namespace qm::tray::notify
