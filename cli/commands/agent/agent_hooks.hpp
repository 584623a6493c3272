// `agent hooks install [--json]`: registers the product's session hooks for
// Claude Code and Codex and reports what it did.
#pragma once

#include <span>
#include <string>

#include "cli/output.hpp"
#include "core/clients/client_files.hpp"

namespace qm::cli {

// Runs `agent hooks install` with the words after it (`args`) over `targets`
// (`home_hook_targets()`); every target is tried.
[[nodiscard]] CommandOutput install_agent_hooks(std::span<const std::string> args, std::span<const HookTarget> targets);

}  // namespace qm::cli
