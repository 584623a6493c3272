// `env use <profile> [--force] [--dry-run]`: the environment switch, one
// guarded transaction over every surface it rewrites.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `env use` with the words after "env use"; `refresh_forbidden` is passed on
// to workspace discovery.
[[nodiscard]] CommandOutput cmd_env_use(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The row handler of `env use`.
[[nodiscard]] std::optional<CommandOutput> handle_env_use(const CommandCall& call);

}  // namespace qm::cli
