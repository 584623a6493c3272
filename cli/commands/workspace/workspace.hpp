// The `workspace` command group: the workspace of the active environment.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `workspace` alone: the workspace help topic as a usage error.
[[nodiscard]] std::optional<CommandOutput> handle_workspace_usage(const CommandCall& call);

}  // namespace qm::cli
