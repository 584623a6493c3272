// The `agent ...` command group: the router of its subcommands, and the
// bodies of `agent hook-event`, `agent room ...` (with `rooms status`) and
// `agent wake runs`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// Runs the `agent` subcommand of `words` (the words after `agent`); the
// refresh guard `no_refresh` goes to the commands that call the service.
[[nodiscard]] CommandOutput run_agent_command(const std::vector<std::string_view>& words, bool no_refresh);

// The command-table handler of every routed `agent ...` row.
[[nodiscard]] std::optional<CommandOutput> handle_agent_command(const CommandCall& call);

// `agent hook-event` with the words after it; reads the payload from
// standard input (at most 16 MiB) and records into `state_dir`.
[[nodiscard]] CommandOutput cmd_agent_hook_event(const std::vector<std::string_view>& words,
                                                 const std::string& state_dir);

// The room state commands: `words` begins with "status", "remember",
// "mark-read" or "mark-update" (empty acts as "status"); nothing for any other
// first word. The state file lies in the current workspace's state directory.
[[nodiscard]] std::optional<CommandOutput> cmd_agent_room(const std::vector<std::string_view>& words);

// As cmd_agent_room() on the state file at `path`.
[[nodiscard]] std::optional<CommandOutput> cmd_agent_room_at(const std::vector<std::string_view>& words,
                                                             const std::string& path);

// `agent wake runs [--room <id>] [--event <id>] [--json]` on the audit of the
// current workspace below `state_dir`.
[[nodiscard]] CommandOutput cmd_agent_wake_runs(const std::vector<std::string_view>& words,
                                                const std::string& state_dir);

// `agent presence publish [--json]`: reports to the service, for each room in
// which a session of this machine holds a participant, whether it is live and
// the git facts of its working directory; `state_dir` holds the ledgers.
[[nodiscard]] CommandOutput cmd_agent_presence_publish(const std::vector<std::string_view>& words,
                                                       const std::string& state_dir, bool no_refresh);

// The bare `rooms` row and `rooms status`: the room state, except for a
// `rooms status` line with a room-gate flag, which belongs to `agent room gate`.
[[nodiscard]] std::optional<CommandOutput> handle_rooms_room_state(const CommandCall& call);

}  // namespace qm::cli
