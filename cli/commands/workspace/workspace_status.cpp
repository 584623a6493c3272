/*
 * Builds a JSON report on whether the manifest's workspace selector and the connected tools agree
 * with the workspaces the session can reach, and routes the `status` command. The report passes
 * through the url check, migration, discovery and the manifest's client list in that order, and
 * the first failure ends it. A discovery failure keeps its credential failure beside the output,
 * so the caller can tell a session problem from other errors. The row handler goes to
 * `cmd_status`, not straight to the report.
 */
#include "cli/commands/workspace/workspace_status.hpp"

#include <algorithm>
#include <string>

#include "cli/commands/status/status_report.hpp"
#include "cli/commands/workspace/workspace_list.hpp"
#include "core/base/json.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/workspace_status.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

WorkspaceStatusOutput workspace_status_report(bool refresh_forbidden) {
  const std::string manifest_path = connection_manifest_path();
  // Checked ahead of the migration, so a state directory without a connection is left as it is.
  // This failure is shaped by `json_error_output`, while the later ones return their output
  // directly.
  if (read_json_string(manifest_path, "url").empty()) {
    CommandOutput failure;
    failure.stderr_text =
        "error: not connected \xE2\x80\x94 run 'quillmesh login --server https://<host>/mcp' first.\n";
    failure.exit_code = 2;
    return {json_error_output(failure), std::nullopt};
  }
  auto notice = run_migration_preflight(false);
  if (!notice) return {std::move(notice).error(), std::nullopt};
  auto workspaces = discover_workspaces(refresh_forbidden);
  if (!workspaces) {
    WorkspaceDiscoveryFailure failure = std::move(workspaces).error();
    // The notice is added before the failure is split into its two parts, since the output is
    // moved away on the next line.
    failure.output.stderr_text.insert(0, *notice);
    return {std::move(failure.output), std::move(failure.credential_failure)};
  }
  const std::string selector = read_json_string(manifest_path, "workspace");
  auto clients = read_manifest_clients();
  if (!clients) {
    CommandOutput failure;
    failure.stderr_text = "error: " + clients.error() + "\n";
    failure.exit_code = 2;
    return {std::move(failure), std::nullopt};
  }
  WorkspaceSelectorReport report = client_workspace_selector_states(selector, *workspaces, *clients);
  std::string environment = "unconfigured";
  if (auto pointer = load_active_environment_pointer(); pointer && *pointer) environment = **pointer;

  json::Object document{
      {"verified", true},
      {"environment", environment},
      {"active_workspace", report.active_workspace},
      {"manifest_selector", selector},
      {"surfaces", std::move(report.surfaces)},
      {"local_state",
       json::Object{{"room_state", "workspace-scoped when an environment is active"},
                    {"installed_skills", "retained; run quillmesh skills sync after a workspace switch"}}},
      {"healthy", report.healthy},
  };
  // Appended rather than listed above: a conditional temporary inside the
  // initializer list gives GCC 12 a false maybe-uninitialized warning at -O2.
  if (report.repair) {
    document.push_back("repair", json::Value(*report.repair));
  } else {
    // The key is written even without a repair, as null, so readers of the document can count on
    // it being there.
    document.push_back("repair", json::Value(nullptr));
  }
  CommandOutput output;
  output.stdout_text = to_pretty_json_line(document);
  output.stderr_text = std::move(*notice);
  output.exit_code = report.healthy ? 0 : 1;
  return {std::move(output), std::nullopt};
}

std::optional<CommandOutput> handle_status(const CommandCall& call) {
  return cmd_status(call.rest(1), call.no_refresh);
}

}  // namespace qm::cli
