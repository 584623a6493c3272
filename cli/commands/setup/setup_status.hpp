// `setup status [--json]`: the connection, PATH exposure, owner migration,
// recorded completion and each coding tool's state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The status for the words after `setup status` (each must be `--json`).
[[nodiscard]] CommandOutput cmd_setup_status_command(const std::vector<std::string_view>& words);

// The `setup status` row's handler.
[[nodiscard]] std::optional<CommandOutput> handle_setup_status(const CommandCall& call);

}  // namespace qm::cli
