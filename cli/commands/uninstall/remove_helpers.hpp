// The hidden application-removal helpers. They do their work only in the
// macOS build; this build checks their options and refuses.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// `__app-remove-helper [--bundle PATH] [--wait-pid PID]`.
[[nodiscard]] std::optional<CommandOutput> handle_app_remove_helper(const CommandCall& call);

// `__homebrew-remove-helper --brew PATH --bundle PATH --cask NAME [--wait-pid PID]`.
[[nodiscard]] std::optional<CommandOutput> handle_homebrew_remove_helper(const CommandCall& call);

}  // namespace qm::cli
