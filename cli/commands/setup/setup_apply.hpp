// `setup apply`: connects the selected coding tools to the service in one
// guarded transaction and records the outcome.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `setup apply` with the words after it: `--clients LIST|none [--plan ID]
// [--accept-owner-migration] [--json]`. Exit 0 success, 1 conflict or
// failure, 2 usage errors and refusals, 3 when the owner record changed
// while the PATH profile was recorded.
[[nodiscard]] CommandOutput cmd_setup_apply(const std::vector<std::string_view>& words);

// The command-table handler of `setup apply`.
[[nodiscard]] std::optional<CommandOutput> handle_setup_apply(const CommandCall& call);

}  // namespace qm::cli
