// The `update` command group: updates through the recorded installation owner.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `update ...` when no `update` subcommand row matched: removes the leftovers
// of the former Agent Room integration first (unless this is a dry run, by
// the process-wide switch or a `--dry-run` after `update`), then updates.
[[nodiscard]] std::optional<CommandOutput> handle_update(const CommandCall& call);

}  // namespace qm::cli
