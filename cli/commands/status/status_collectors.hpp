// Read-side collectors of the status reports: the product's files in each
// coding tool, the automatic-update summary, and the MCP URL that a guidance
// file or a tool's configuration states. None of them fails.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands/workspace/workspace_status.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// Whether a coding tool has the product's skill file, guidance block and MCP entry.
struct ClientFilePresence {
  std::string skill = "no";
  std::string guidance = "no";
  std::string mcp = "no";
  friend bool operator==(const ClientFilePresence&, const ClientFilePresence&) = default;
};

// The presence words of `client`; "no" three times for an unknown key.
[[nodiscard]] ClientFilePresence collect_client_file_presence(std::string_view client);

// The four-key automatic-update summary (enabled, interval, last_run_at, last_outcome).
[[nodiscard]] json::Object collect_autoupdate_status();

// The checks of `status` that ask the service or the tray's release feed,
// run side by side so that a slow service fits them in the command's limit.
// A check the command's limit cut holds its "not checked: …" text in
// `*_not_checked` (empty when it completed).
struct StatusChecks {
  json::Object protocol;
  std::string protocol_not_checked;
  WorkspaceStatusOutput workspace;
  std::string workspace_not_checked;
  CommandOutput tray;
  std::string tray_not_checked;
};
[[nodiscard]] StatusChecks run_status_checks(bool refresh_forbidden);

// The workspace to show: the manifest's selector, else (with a URL) the slug
// the service reports for the session, once reconciled with the recorded
// identity; empty when there is none or it breaks the slug rule.
[[nodiscard]] std::string workspace_info_for_status(bool refresh_forbidden);

// Whether `slug` is 1 to 64 of a-z, 0-9 and "-", not beginning with "-".
[[nodiscard]] bool is_workspace_slug(std::string_view slug);

// The URL of the first "MCP server configured (<url>)" phrase in the file at `path`.
[[nodiscard]] std::string parse_claude_mcp_list(const std::string& path);

// The product's MCP URL in a coding tool's configuration file (JSON for a
// ".json" path, else the TOML table of the product's server).
[[nodiscard]] std::string client_config_mcp_url(const std::string& path);

}  // namespace qm::cli
