// A service tool call whose result is JSON.
#include "cli/commands/common/mcp_tool_json.hpp"

#include "core/mcp/connection.hpp"
#include "core/mcp/outcome_codes.hpp"

namespace qm::cli {
namespace {

// Turns the outcome of a service tool call into parsed JSON or into a failed output that is ready
// to print. A failure of the connection category is told apart first and exits with 2 and sign-in
// advice; other failures exit with 1.
CommandOutput failed(std::string message, std::int32_t exit_code) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = exit_code};
}

}  // namespace

CommandOutput agent_rooms_auth_failure(const mcp::McpError& error) {
  // Only the foreign-session state has a message of its own; every other way
  // of having no connection points at the sign-in.
  if (error.credential && error.credential->kind == CredentialState::wrong_environment && !error.message.empty()) {
    return failed(error.message, 2);
  }
  return failed("error: no OAuth session available for Agent Rooms - run 'quillmesh login'.\n", 2);
}

// Both the kind and the outcome code must match; a setup failure with another code is reported as
// a general listing failure.
bool is_connection_failure(const mcp::McpError& error) {
  return error.kind == mcp::McpFailureKind::setup && error.outcome_code == mcp::kClientDiscoveryFailed;
}

std::expected<json::Value, CommandOutput> convert_joined_rooms_result(const mcp::McpResult<std::string>& outcome) {
  if (outcome) {
    // A call that succeeded can still fail here, when its text is not JSON; that has its own
    // message and code 1.
    auto value = json::parse(*outcome);
    if (!value) return std::unexpected(failed("error: could not parse joined rooms.\n", 1));
    return std::move(*value);
  }
  // This test must come before the general message, or a user who is not signed in would not be
  // told to log in.
  if (is_connection_failure(outcome.error())) return std::unexpected(agent_rooms_auth_failure(outcome.error()));
  return std::unexpected(failed("error: could not list joined rooms.\n", 1));
}

std::expected<json::Value, CommandOutput> call_mcp_tool_json(std::string_view tool, const json::Value& arguments,
                                                             bool refresh_forbidden) {
  return convert_joined_rooms_result(
      mcp::resolve_mcp_connection(tool, json::write_compact(arguments), kMcpToolJsonTimeoutSeconds, refresh_forbidden));
}

}  // namespace qm::cli
