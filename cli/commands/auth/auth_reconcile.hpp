// `auth reconcile [--json]`: retries, for every environment profile, the
// grant-family revocations that earlier sign-outs left unfinished.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

[[nodiscard]] CommandOutput cmd_auth_reconcile(const std::vector<std::string_view>& args);

// The `auth reconcile` row.
[[nodiscard]] std::optional<CommandOutput> handle_auth_reconcile(const CommandCall& call);

}  // namespace qm::cli
