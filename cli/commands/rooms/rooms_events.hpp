// `rooms events`: the events of one Agent Room after a given event, asked of
// the service once without waiting and printed as the service answered. The
// caller (the tray, or a user) keeps the cursor.
#pragma once

#include <string_view>

#include "cli/output.hpp"
#include "core/mcp/requests.hpp"

namespace qm::cli {

// Whether `text` is a UUID in its canonical 36-character form (either letter case).
[[nodiscard]] bool is_canonical_uuid(std::string_view text);

// The failed output (exit code 1) of a service-side failure, told apart by
// the failure's message (letter case ignored) and its outcome code.
[[nodiscard]] CommandOutput rooms_events_failure(const mcp::McpError& error, std::string_view room,
                                                 std::string_view after_event_id);

// The command body: checks the connection and both identifiers, calls the
// service's wait tool with a zero wait and prints its result as pretty JSON.
[[nodiscard]] CommandOutput cmd_rooms_events(std::string_view room, std::string_view after_event_id, bool json,
                                             bool refresh_forbidden);

}  // namespace qm::cli
