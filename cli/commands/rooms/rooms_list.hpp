// `rooms list`: the Agent Rooms that the user's agents joined, from one
// service call whose entries (one per participant membership) fold into one
// row per room, ordered by recency, printed as a table or as the joined-rooms
// document the tray reads. Also the table-cell helper the inbox view shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The string member `key` of the object `value`, cut to its first
// `max_chars` characters, every character U+0000..U+001F and U+007F..U+009F
// replaced by "?"; empty for anything else.
[[nodiscard]] std::string json_str_or_empty(const json::Value& value, std::string_view key, std::size_t max_chars);

// `text` with every character U+0000..U+001F and U+007F..U+009F replaced by "?".
[[nodiscard]] std::string replace_control_characters(std::string_view text);

// Whether `runtime` is 1 to 64 characters of 0-9, a-z and "-", not beginning with "-".
[[nodiscard]] bool is_valid_runtime_filter(std::string_view runtime);

// The view of one `presence` element, a `pending_recruits` element or a
// `pending_targets` element; nothing for an element that lacks what the view
// needs.
[[nodiscard]] std::optional<json::Object> presence_row(const json::Value& element);
[[nodiscard]] std::optional<json::Object> pending_recruit_row(const json::Value& element);
[[nodiscard]] std::optional<json::Object> pending_target_row(const json::Value& element);

// The recency key of a room row: its non-empty `lastEventAt`, else its
// non-empty `updatedAt`, else empty (also for a value that is not an object).
[[nodiscard]] std::string room_recency_key(const json::Value& row);

// Orders `rows` most recent first by their keys as byte strings; stable, so
// rows with equal keys keep their order, and rows without a key come last.
void sort_rooms_by_recency(std::vector<json::Object>& rows);

// The joined-rooms document of the service's reply: {"schema": 1, "rooms":
// the folded rows by recency, "pendingRecruits", "pendingTargets"}.
[[nodiscard]] json::Object joined_rooms_document(const json::Value& reply);

// The text table of a joined-rooms document.
[[nodiscard]] std::string render_joined_rooms(const json::Object& document);

// The command body: asks the service and prints the document (`json`) or the
// table; an expired session is not refreshed when `refresh_forbidden`.
[[nodiscard]] CommandOutput cmd_rooms_list(std::optional<std::string_view> runtime, bool json, bool refresh_forbidden);

// The not-connected refusal of the rooms commands (exit code 2).
[[nodiscard]] CommandOutput rooms_not_connected();

}  // namespace qm::cli
