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

// Whether `error` is of the connection category: the call never reached the
// service for lack of an MCP URL or a usable credential.
[[nodiscard]] bool is_connection_failure(const mcp::McpError& error);

// The failed output (exit code 2, empty standard output) of a connection
// failure: the failure's own line for a session of another environment,
// else the Agent Rooms sign-in line.
[[nodiscard]] CommandOutput agent_rooms_auth_failure(const mcp::McpError& error);

// The outcome of a joined-rooms style call: the result text parsed as JSON
// (any JSON value), or the failed output (empty standard output):
// `agent_rooms_auth_failure` for a connection failure, "error: could not
// parse joined rooms." (1) for a result that is not JSON, "error: could not
// list joined rooms." (1) for every other failure.
[[nodiscard]] std::expected<json::Value, CommandOutput> convert_joined_rooms_result(
    const mcp::McpResult<std::string>& outcome);

// Calls `tool` with `arguments` (sent as compact JSON) through the
// connection of the active environment within 60 seconds; an expired OAuth
// session is refreshed unless `refresh_forbidden`.
[[nodiscard]] std::expected<json::Value, CommandOutput> call_mcp_tool_json(std::string_view tool,
                                                                           const json::Value& arguments,
                                                                           bool refresh_forbidden);

}  // namespace qm::cli
