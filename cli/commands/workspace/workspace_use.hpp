// `workspace use` and `workspace clear`: the selected workspace written into
// the connection manifest, the workspace header of every connected coding-tool
// entry, the workspace identity and the active profile as one guarded change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/environments/workspace_entries.hpp"
#include "core/signin/workspace_discovery.hpp"

namespace qm::cli {

// What `apply_workspace_selection` changes.
struct WorkspaceSelectionChange {
  std::optional<std::string> selector;  // the slug to select; absent for a clear
  bool dry_run = false;
  std::optional<WorkspaceEntry> entry;  // the selected workspace; absent for a clear
  std::optional<std::string> clear_label;
  // The fingerprint taken before the discovery that chose the change; absent in a dry run.
  std::optional<SessionFingerprint> before_fingerprint;
  std::string operation;  // "use" or "clear"
  std::string notice;     // the migration notice
};

// Writes the selection under the OAuth session lock, verifies it, and puts
// every surface back from a snapshot when a step fails.
[[nodiscard]] CommandOutput apply_workspace_selection(const WorkspaceSelectionChange& change);

// `workspace use <slug-or-id> [--dry-run]` with the words after "workspace use".
[[nodiscard]] CommandOutput cmd_workspace_use(const std::vector<std::string_view>& args, bool refresh_forbidden);

// `workspace clear [--dry-run]` with the words after "workspace clear".
[[nodiscard]] CommandOutput cmd_workspace_clear(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The row handlers.
[[nodiscard]] std::optional<CommandOutput> handle_workspace_use(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_workspace_clear(const CommandCall& call);

}  // namespace qm::cli
