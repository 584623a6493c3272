// `env list [--json]`: the environments the user can switch to, with their
// MCP URLs, the active one marked.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `env list` with the words after "env list".
[[nodiscard]] CommandOutput cmd_env_list(const std::vector<std::string_view>& args);

// The row handler of `env list`.
[[nodiscard]] std::optional<CommandOutput> handle_env_list(const CommandCall& call);

}  // namespace qm::cli
