// Service-side refusals are told apart by the substrings of their messages,
// which belong to the service; every service failure exits 1, every local
// refusal 2, and no failure prints anything on standard output.
#include "cli/commands/rooms/rooms_events.hpp"

#include <algorithm>
#include <string>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/common/mcp_tool_json.hpp"
#include "cli/commands/rooms/rooms_list.hpp"
#include "core/mcp/connection.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

constexpr std::uint64_t kRoomEventsTimeoutSeconds = 60;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay as they
// are.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

CommandOutput failed(std::string message) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = 1};
}

}  // namespace

// The first match wins, from the most specific cause to the general line at the end. The message
// is lowered first, so every substring tested here must be written in lower case, or it can never
// match.
CommandOutput rooms_events_failure(const mcp::McpError& error, std::string_view room, std::string_view after_event_id) {
  const std::string message = ascii_lower(error.message);
  const auto has = [&](std::string_view part) { return message.find(part) != std::string::npos; };
  if (has("after_event_id is not an event")) {
    return failed("error: rooms events: --after-event-id '" + std::string(after_event_id) +
                  "' is not an event in this room.\n");
  }
  if (has("room not found")) return failed("error: rooms events: room '" + std::string(room) + "' was not found.\n");
  if (has("not a participant")) {
    return failed("error: rooms events: permission denied for room '" + std::string(room) + "'.\n");
  }
  // Transport trouble is known either by the outcome code of exhausted retries or by the wording,
  // because a single failed attempt may carry only the text.
  if (error.outcome_code == mcp::kClientRetryExhausted || has("transport failed") ||
      has("could not read mcp response")) {
    return failed("error: rooms events transport failed.\n");
  }
  return failed("error: room events request failed.\n");
}

// Dashes at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 hex digits, 36 characters in all.
// The version and variant digits are not checked, and braces or a `urn:` prefix fail on length.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

CommandOutput cmd_rooms_events(std::string_view room, std::string_view after_event_id, bool json,
                               bool refresh_forbidden) {
  // Comes before the identifier checks, so without a connection even a malformed room id gets the
  // "not connected" answer.
  if (read_json_string(connection_manifest_path(), "url").empty()) return rooms_not_connected();
  // Used for refusals made before the service is called; only these follow `--json`. Failures
  // after the call are returned as plain error lines.
  const auto local_refusal = [json](std::string message) {
    CommandOutput refusal = usage_error(std::move(message));
    return json ? json_error_output(refusal) : refusal;
  };
  if (!is_canonical_uuid(room))
    return local_refusal("error: rooms events: invalid room id '" + std::string(room) + "'.\n");
  if (!is_canonical_uuid(after_event_id)) {
    return local_refusal("error: rooms events: invalid --after-event-id '" + std::string(after_event_id) + "'.\n");
  }
  json::Object arguments;
  arguments.push_back("room_id", std::string(room));
  // Zero is the wait asked of the service; the 60-second limit passed below bounds the request as
  // a whole.
  arguments.push_back("timeout_s", 0);
  arguments.push_back("after_event_id", std::string(after_event_id));
  const auto outcome = mcp::resolve_mcp_connection("quillmesh_wait_for_room_events", json::write_compact(arguments),
                                                   kRoomEventsTimeoutSeconds, refresh_forbidden);
  // The service's text is parsed and written again, so the caller gets either valid, evenly
  // formatted JSON or an error, never a raw reply.
  if (outcome) {
    const auto value = json::parse(*outcome);
    if (!value) return failed("error: could not parse room events.\n");
    return CommandOutput{.stdout_text = to_pretty_json_line(*value), .stderr_text = {}, .exit_code = 0};
  }
  // Sorted out first, because `rooms_events_failure` knows nothing of connection failures and
  // would report them as a failed request with exit code 1.
  if (is_connection_failure(outcome.error())) return agent_rooms_auth_failure(outcome.error());
  return rooms_events_failure(outcome.error(), room, after_event_id);
}

}  // namespace qm::cli
