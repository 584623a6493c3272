// `quillmesh telemetry ...`: opt-in, opt-out and inspection of the local
// telemetry relay, its hidden maintenance forms, and the relay process
// itself (`telemetry relay`, `agent telemetry relay`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The telemetry command group with the words after `telemetry`; never prints.
[[nodiscard]] CommandOutput cmd_telemetry(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The group entry: `relay` or `serve` runs the relay process until it is
// killed (or once with `--once`); every other word list goes to `cmd_telemetry`.
[[nodiscard]] CommandOutput cmd_telemetry_relay(const std::vector<std::string_view>& args, bool refresh_forbidden);

// Revokes the relay credential (or records it as pending) and removes the
// owned relay files of the state directory's relay.
[[nodiscard]] CommandOutput remove_telemetry_relay(bool refresh_forbidden, bool dry_run);

// The `telemetry` rows.
[[nodiscard]] std::optional<CommandOutput> handle_telemetry(const CommandCall& call);
// The `agent telemetry relay` and `agent telemetry repair` rows.
[[nodiscard]] std::optional<CommandOutput> handle_agent_telemetry(const CommandCall& call);

}  // namespace qm::cli
