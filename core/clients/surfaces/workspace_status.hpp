// Whether the connection manifest's workspace selector is valid in the
// connected environment and whether every tool's MCP entry for the connected
// origin carries the matching workspace header. Reads files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/environments/workspace_entries.hpp"

namespace qm {

// A problem found on a client surface and the command that repairs it.
struct SelectorIssue {
  std::string message;
  std::string repair;
  // False only for a missing entry whose configuration file is not a regular file.
  bool surface_present = true;
  friend bool operator==(const SelectorIssue&, const SelectorIssue&) = default;
};

// The verdict on the manifest and on every inspected client.
struct WorkspaceSelectorReport {
  std::string active_workspace;
  // `cli_manifest` first, then one member per inspected client in map order.
  json::Object surfaces;
  std::vector<SelectorIssue> issues;
  // The manifest's reason and repair when its status is not "configured".
  std::optional<std::pair<std::string, std::string>> manifest_issue;
  // Every distinct repair text, the manifest's first, joined with spaces.
  std::optional<std::string> repair;
  bool healthy = true;
};

// The one-line reason of a client entry whose header holds `header` (empty
// when absent), given the manifest selector, whether it matched an accessible
// workspace and how many workspaces are accessible.
[[nodiscard]] std::string describe_workspace_selector_state(std::string_view header, std::string_view selector,
                                                            bool match_exists, std::size_t workspace_count);

// The report for manifest selector `selector`, the accessible `workspaces`
// and the manifest's clients `manifest_clients`. Never fails.
[[nodiscard]] WorkspaceSelectorReport client_workspace_selector_states(
    std::string_view selector, const std::vector<WorkspaceEntry>& workspaces,
    const std::vector<std::string>& manifest_clients);

}  // namespace qm
