// Workspace discovery as the commands use it (its failures shaped as command
// outputs, the stable form that proves the session did not change meanwhile,
// and the identity check of the agent commands), the migration step every
// workspace command runs first, and `workspace list`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/commands/common/json_output.hpp"
#include "cli/output.hpp"
#include "core/signin/workspace_discovery.hpp"

namespace qm::cli {

// Why discovery has no list: the credential failure when the session could
// not be resolved (exit code 2), and the output to return as it stands.
struct WorkspaceDiscoveryFailure {
  std::optional<CredentialFailure> credential_failure;
  CommandOutput output;
};

// The legacy-state migration before a workspace command: its notice (its
// standard-error text), or the output that ends the command when it failed.
// With `skip` nothing runs and the notice is empty.
[[nodiscard]] std::expected<std::string, CommandOutput> run_migration_preflight(bool skip);

// The workspaces of the active connection (or, in a build with the test
// switches, of QM_WORKSPACE_DISCOVERY_JSON).
[[nodiscard]] std::expected<std::vector<WorkspaceEntry>, WorkspaceDiscoveryFailure> discover_workspaces(
    bool refresh_forbidden);

// `discover_workspaces` with only the output of a failure.
[[nodiscard]] std::expected<std::vector<WorkspaceEntry>, CommandOutput> discover_workspaces_output(
    bool refresh_forbidden);

// Discovery between two fingerprints of the session files, tried a second
// time when they differ; the list and the fingerprint taken before it.
// `operation` ("use" or "clear") names the command in the retry advice.
[[nodiscard]] std::expected<std::pair<std::vector<WorkspaceEntry>, SessionFingerprint>, CommandOutput>
discover_workspaces_stably(bool refresh_forbidden, std::string_view operation);

// Records the workspace id of the selection when none is known yet; never reports.
void ensure_workspace_identity(bool refresh_forbidden);

// `workspace list [--json]` with the words after "workspace list".
[[nodiscard]] CommandOutput cmd_workspace_list(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The row handler of `workspace list`.
[[nodiscard]] std::optional<CommandOutput> handle_workspace_list(const CommandCall& call);

}  // namespace qm::cli
