// `setup plan --clients <list>|none [--json]`: what `setup apply` would do.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The plan for the words after `setup plan`, as text or JSON.
[[nodiscard]] CommandOutput cmd_setup_plan(const std::vector<std::string_view>& words);

// The `setup plan` row's handler.
[[nodiscard]] std::optional<CommandOutput> handle_setup_plan(const CommandCall& call);

}  // namespace qm::cli
