// One service tool called with a JSON argument object whose result is JSON:
// the call of `rooms list` and of the workspace information of `status` and
// `doctor`, with the failed result each of them prints.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/base/json.hpp"
#include "core/mcp/requests.hpp"

namespace qm::cli {

// The time limit of one such call.
inline constexpr std::uint64_t kMcpToolJsonTimeoutSeconds = 60;

// The outcome of a joined-rooms style call: the result text parsed as JSON,
// or the failed output (empty standard output): exit code 2 with the
// failure's own line for a call that never reached the service for lack of a
// connection or credential, "error: could not parse joined rooms." (1) for a
// result that is not JSON, "error: could not list joined rooms." (1) for
// every other failure.
[[nodiscard]] std::expected<json::Value, CommandOutput> convert_joined_rooms_result(
    const mcp::McpResult<std::string>& outcome);

// Calls `tool` with `arguments` (sent as compact JSON) through the
// connection of the active environment within 60 seconds; an expired OAuth
// session is refreshed unless `refresh_forbidden`.
[[nodiscard]] std::expected<json::Value, CommandOutput> call_mcp_tool_json(std::string_view tool,
                                                                           const json::Value& arguments,
                                                                           bool refresh_forbidden);

}  // namespace qm::cli
