// The `help` command.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `help` alone: the main help. `help PHRASE...`: the topic of the phrase, or
// the unknown-command answer for the words after `help`.
[[nodiscard]] std::optional<CommandOutput> handle_help(const CommandCall& call);

}  // namespace qm::cli
