// `rooms watch`: follows room events with stored cursors, printing JSON
// lines and running the user's hook for each event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/agents/rooms_watch.hpp"

namespace qm::cli {

// Runs the watcher with the words after `rooms watch`, writing through
// `services` as it goes; returns the exit code.
[[nodiscard]] std::int32_t cmd_rooms_watch(const std::vector<std::string_view>& args,
                                           const rooms::RoomsWatchServices& services);

// The `rooms watch` row: runs the watcher with the real services.
[[nodiscard]] std::optional<CommandOutput> handle_rooms_watch(const CommandCall& call);

}  // namespace qm::cli
