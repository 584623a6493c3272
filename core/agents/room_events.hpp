// Flat views of room events: the identifiers of each event reduced to safe
// tokens, its targets taken from whichever alternative member names the
// payload uses, and whether it is addressed to the viewer and resolved.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm {

// One event of a room, as the watch loop acts on it.
struct RoomEventView {
  std::string event_id;
  std::string event_type;
  std::string room_id;
  std::string workspace_id;
  std::string target_runtime;
  std::string target_participant_id;
  std::string actor_participant_id;
  std::string in_reply_to;
  std::string target_owner_user_id;
  std::string joined_runtime;  // "agent_joined" events only
  bool addressed_to_viewer = false;
  bool resolved = false;

  friend bool operator==(const RoomEventView&, const RoomEventView&) = default;
};

// The value of the first of `names` that is present in `object` (not null,
// false, a zero number, or an empty string, array or object); null otherwise.
[[nodiscard]] const json::Value* first_present_value(const json::Object* object,
                                                     std::initializer_list<std::string_view> names);

// `value` as text (a string's characters, else its compact JSON with number
// texts as received; nothing gives ""), keeping only ASCII letters, digits
// and "-.:_".
[[nodiscard]] std::string event_token_text(const json::Value* value);

// One view per object in `events`, in order; `answered_keys` are the question
// ids and task references that answers and task results of the batch settle.
[[nodiscard]] std::vector<RoomEventView> room_event_views(const json::Array& events,
                                                          const std::set<std::string>& answered_keys);

// The room ids of a rooms list text (`rooms[].room.id`), each reduced to
// ASCII letters, digits and "-._"; empty when the text is not such a list.
[[nodiscard]] std::vector<std::string> room_ids_from_list(std::string_view text);

}  // namespace qm
