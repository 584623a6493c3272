// The `rooms` commands: the joined rooms, their status, and the events of one
// room. The router checks the options of `rooms list` and `rooms events`
// before their bodies run.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `rooms status ...`: nothing when a word after `rooms` is a room-gate flag
// (that form belongs to `agent room gate`).
[[nodiscard]] std::optional<CommandOutput> handle_rooms_status(const CommandCall& call);

// `rooms list [--runtime NAME] [--json]`, after the option check.
[[nodiscard]] std::optional<CommandOutput> handle_rooms_list(const CommandCall& call);

// `rooms events --room ID --after-event-id ID [--json]`, after the option check.
[[nodiscard]] std::optional<CommandOutput> handle_rooms_events(const CommandCall& call);

}  // namespace qm::cli
