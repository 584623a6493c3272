// The window's attention commands: the projection of the current snapshot,
// the same after a poll of the attention feed run now, and the opening of an
// attention row's link.
#pragma once

#include <functional>
#include <string>

#include "desktop/common/dispatch.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::notify {

// The projection of the shared attention snapshot as the window receives it.
[[nodiscard]] std::expected<json::Value, std::string> attention_projection_value(supervisor::TickContext& ticks);

// `open` starts the browser on a link that passed the origin check.
void add_attention_command_bodies(CommandBodies& bodies, std::function<void(const std::string&)> open);

}  // namespace qm::tray::notify
