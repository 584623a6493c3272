// The window's attention commands: the projection of the current snapshot,
// the same after a poll of the attention feed run now, and the opening of an
// attention row's link.
#pragma once

#include <functional>
#include <string>

#include "desktop/common/dispatch.hpp"

namespace qm::tray::notify {

// `open` starts the browser on a link that passed the origin check.
void add_attention_command_bodies(CommandBodies& bodies, std::function<void(const std::string&)> open);

}  // namespace qm::tray::notify
