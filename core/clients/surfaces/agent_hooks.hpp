// The product's session hooks in the Claude Code and Codex hooks files:
// adding the missing ones to a file, the targets of the explicit install and
// of the silent repair, and the repair itself.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/wake_hooks.hpp"
#include "core/clients/client_files.hpp"

namespace qm {

// Adds the groups of the `events` that lack `command` to the hooks file
// `path`; true when the file was written, false when every event had it.
// The rewrite keeps the file's mode and writes through a symbolic link.
[[nodiscard]] std::expected<bool, std::string> ensure_agent_hook(const std::string& path, std::string_view command,
                                                                 std::span<const WakeHookEvent> events);

// The hook targets of the clients the user chose (`ClientChoice`) and that do
// not keep the user's own `quill-mesh` entry, from the client map; none when
// the home directory is empty or relative.
[[nodiscard]] std::vector<HookTarget> managed_hook_clients();

// The targets of `managed_hook_clients` whose hooks file lacks one of the
// product's hooks. The tools' configurations are read only for those.
[[nodiscard]] std::vector<HookTarget> hook_clients_to_repair();

// `$HOME/.claude/settings.json` (claude-code) and `$HOME/.codex/hooks.json`
// (codex); none when `HOME` is unset or empty.
[[nodiscard]] std::optional<std::vector<HookTarget>> home_hook_targets();

// Re-adds missing hooks for every managed target; prints nothing, fails nothing.
void ensure_agent_hooks_current();

}  // namespace qm
