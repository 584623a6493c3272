// The one-word setup state of a coding tool, computed from what its files
// already hold of the product (its surface report).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// What setup-managed things a tool's files hold.
struct ClientSurfaceReport {
  std::string client;                                              // the client key
  std::optional<std::pair<std::string, std::string>> parse_error;  // configuration path and error text
  std::optional<std::string> mcp_entry_url;                        // an empty URL counts as none
  bool guidance_block = false;
  bool builtin_skill = false;
  bool manual_mcp_table = false;  // a TOML "[mcp_servers.quill-mesh]" table outside the managed block
                                  // that is Quillmesh's (`product_entry_ownership`)
  // The URL of a `quill-mesh` entry that is the user's own, whatever its
  // address; the tool keeps it as it is.
  std::optional<std::string> user_mcp_entry_url;
  std::vector<std::string> detection_evidence;  // empty when the tool's program was not found
  bool cli_available = false;                   // the evidence names the command-line program, not only an app
};

struct ClientSetupState {
  std::string state;  // "configured", "available", "conflict", "not_detected" or "repairable"
  std::optional<std::string> detail;
  // The tool keeps the user's own `quill-mesh` entry: "kept by the user".
  bool kept_by_user = false;
};

// "Claude Code", "Codex", "Grok", "OpenCode", "Hermes", "OpenClaw", or "the coding tool".
[[nodiscard]] std::string_view client_display_name(std::string_view client);

// The text for a configured tool whose program is gone.
[[nodiscard]] std::string unsupported_client_message(std::string_view client);

// The state of one tool against `expected_url` (empty when no session is connected).
[[nodiscard]] ClientSetupState client_setup_state(const ClientSurfaceReport& report, std::string_view expected_url);

// `<base>/Microsoft/WindowsApps/<executable>` when an entry exists there
// (examined without following a final link); none otherwise, on any error too.
[[nodiscard]] std::optional<std::string> windows_app_alias_path(std::string_view base, std::string_view executable);

}  // namespace qm
