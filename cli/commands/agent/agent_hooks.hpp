// `agent hooks install [--json]`: registers the product's session hooks for
// the chosen ones of Claude Code and Codex and reports what it did.
#pragma once

#include <span>
#include <string>

#include "cli/output.hpp"
#include "core/clients/client_files.hpp"

namespace qm::cli {

// Runs `agent hooks install` with the words after it (`args`) over `targets`
// (the `home_hook_targets()` of the chosen tools); every target is tried, and
// each of `skipped` (tools the user did not choose) and of `kept` (chosen
// tools that keep the user's own `quill-mesh` entry) is named as skipped.
[[nodiscard]] CommandOutput install_agent_hooks(std::span<const std::string> args, std::span<const HookTarget> targets,
                                                std::span<const HookTarget> skipped = {},
                                                std::span<const HookTarget> kept = {});

}  // namespace qm::cli
