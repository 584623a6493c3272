// The `setup` command group: coding-tool setup as one transaction.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `setup` alone or with a word that is none of its subcommands: the usage
// error naming the subcommands or the unknown one.
[[nodiscard]] std::optional<CommandOutput> handle_setup_usage(const CommandCall& call);

}  // namespace qm::cli
