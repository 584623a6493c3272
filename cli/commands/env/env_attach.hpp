// `env attach <profile> --as <server-name>`: a second MCP entry in the coding
// tools that points at another environment, written as one guarded change.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `env attach` with the words after "env attach".
[[nodiscard]] CommandOutput cmd_env_attach(const std::vector<std::string_view>& args);

// The row handler of `env attach`.
[[nodiscard]] std::optional<CommandOutput> handle_env_attach(const CommandCall& call);

}  // namespace qm::cli
