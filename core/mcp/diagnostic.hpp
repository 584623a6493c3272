// The MCP protocol diagnostic record: the configured mode, the requested
// version and the identities, then the outcome of one fresh discovery.
#pragma once

#include <string_view>

#include "core/base/json.hpp"
#include "core/mcp/connection.hpp"

namespace qm::mcp {

// The embedded package inventory, whose `dependencies` name the MCP client SDK version.
[[nodiscard]] std::string_view package_inventory_text();

// The baseline record for `mode`, with every test "not_tested"; no network.
[[nodiscard]] json::Object mcp_protocol_diagnostic(McpProtocolMode mode);

// Writes a legacy-mode discovery outcome into `record`.
[[nodiscard]] json::Object record_legacy_selection(json::Object record, const DiscoveryOutcome& discovery);

// Builds the baseline and runs one fresh discovery (10 s, cache bypassed)
// against the manifest's endpoint; every problem becomes content of the record.
[[nodiscard]] json::Object mcp_protocol_status(bool refresh_forbidden);

}  // namespace qm::mcp
