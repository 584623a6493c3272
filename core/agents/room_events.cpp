/*
 * Turns the JSON of room events and room lists into plain strings and flags that can be compared
 * directly. Each event object gives one view: its own members are read by a fixed name, while
 * payload members are looked up through a list of alternative names where the first present value
 * wins. Identifiers then pass through a character filter, so an odd value becomes a shorter or
 * empty token and not an error. The resolved flag comes last, because it needs the event type and,
 * for delegated tasks, the task reference found earlier. No state is kept between calls; the
 * caller supplies the keys already answered.
 */
#include "core/agents/room_events.hpp"

#include <cstdlib>

namespace qm {

namespace {

// Decides whether a member counts as given when several alternative names are tried; a value that
// fails lets the search go on to the next name.
bool is_present(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return false;
    case json::Type::boolean:
      return value.as_bool();
    case json::Type::number: {
      // The text as a double, so that 0, -0 and 0.0e5 are all zero.
      const std::string_view text = value.as_number().text;
      // strtod() needs a terminated string, which a view does not promise, hence the copy. A
      // number too small for a double, such as 1e-400, also reads as zero.
      return std::strtod(std::string(text).c_str(), nullptr) != 0.0;
    }
    case json::Type::string:
      return !value.as_string().empty();
    case json::Type::array:
      return !value.as_array().empty();
    case json::Type::object:
      return !value.as_object().empty();
  }
  return false;
}

// A string's characters, or the compact JSON text of any other value.
std::string raw_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (const auto s = value->if_string()) return std::string(*s);
  return json::write_compact(*value);
}

// Works byte by byte with explicit ASCII ranges, so the locale has no effect and every byte of a
// non-ASCII character is dropped. With extra "-._", "a b/1.x" becomes "ab1.x".
std::string keep_only(const std::string& text, std::string_view extra) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      extra.find(c) != std::string_view::npos;
    if (keep) out.push_back(c);
  }
  return out;
}

// Applies no presence test, unlike first_token(): an event member holding 0 gives "0", while the
// same value in a payload is passed over.
std::string token(const json::Object& object, std::string_view key) { return event_token_text(object.find(key)); }

std::string first_token(const json::Object* payload, std::initializer_list<std::string_view> names) {
  return event_token_text(first_present_value(payload, names));
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Accepts the JSON boolean alone; the string "true" or the number 1 does not count.
bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

}  // namespace

// The order of `names` is the order of preference. The test looks at the raw value, before
// filtering: a first name holding "!!" is chosen, its token is empty, and later names are not
// tried. The result points into `object` and lives no longer than it.
const json::Value* first_present_value(const json::Object* object, std::initializer_list<std::string_view> names) {
  if (object == nullptr) return nullptr;
  for (std::string_view name : names) {
    const json::Value* value = object->find(name);
    if (value != nullptr && is_present(*value)) return value;
  }
  return nullptr;
}

std::string event_token_text(const json::Value* value) { return keep_only(raw_text(value), "-.:_"); }

std::vector<RoomEventView> room_event_views(const json::Array& events, const std::set<std::string>& answered_keys) {
  std::vector<RoomEventView> views;
  for (const auto& item : events) {
    const json::Object* event = item.if_object();
    // Items that are not objects give no view, so positions in the result may differ from
    // positions in `events`.
    if (event == nullptr) continue;
    const json::Value* payload_value = event->find("payload");
    // A missing or non-object payload becomes null, which first_present_value() accepts, so the
    // payload fields simply stay empty.
    const json::Object* payload = payload_value != nullptr ? payload_value->if_object() : nullptr;

    RoomEventView view;
    view.event_id = token(*event, "id");
    view.event_type = token(*event, "type");
    view.room_id = token(*event, "roomId");
    view.workspace_id = token(*event, "workspaceId");
    view.target_runtime =
        first_token(payload, {"target_runtime", "to_runtime", "targetRuntime", "toRuntime", "runtime_hint"});
    view.target_participant_id =
        first_token(payload, {"target_participant_id", "to_participant_id", "targetParticipantId", "toParticipantId"});
    view.actor_participant_id = token(*event, "actorParticipantId");
    view.in_reply_to = first_token(payload, {"in_reply_to", "task_ref", "inReplyTo", "taskRef"});
    view.target_owner_user_id =
        first_token(payload, {"target_owner_user_id", "to_owner_user_id", "targetOwnerUserId", "toOwnerUserId"});
    if (view.event_type == "agent_joined") view.joined_runtime = first_token(payload, {"runtime"});
    view.addressed_to_viewer = is_true(event->find("addressedToViewer"));

    // The key looked up in `answered_keys`. A delegated task is settled under its task reference:
    // event "e7" with task_ref "t3" is looked up as "t3", and as "e7" when it has no reference.
    std::string key = view.event_id;
    if (view.event_type == "task_delegated") {
      std::string task_ref = first_token(payload, {"task_ref", "taskRef"});
      if (!task_ref.empty()) key = std::move(task_ref);
    }
    // The signs of resolution are tried in turn and the first that holds decides. A `resolved` of
    // false settles nothing; the later signs are still looked at.
    bool resolved = is_true(event->find("resolved"));
    if (!resolved && payload != nullptr) {
      resolved = is_true(payload->find("resolved"));
      if (!resolved) {
        const json::Value* resolution = payload->find("resolution");
        const auto text = resolution != nullptr ? resolution->if_string() : std::nullopt;
        if (text && !text->empty()) {
          const std::string lower = ascii_lower(std::string(*text));
          // Any other non-empty text counts as resolved: "Done" does, "Pending" does not. The text
          // is not trimmed, so "open " with a trailing blank counts as resolved.
          resolved = lower != "open" && lower != "pending" && lower != "unresolved";
        }
      }
    }
    // Just these two types wait for an answer, so a matching key does not resolve an event of
    // another type.
    if (!resolved && (view.event_type == "question" || view.event_type == "task_delegated")) {
      resolved = answered_keys.contains(key);
    }
    view.resolved = resolved;
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<std::string> room_ids_from_list(std::string_view text) {
  std::vector<std::string> ids;
  auto parsed = json::parse(text);
  if (!parsed) return ids;
  const json::Value* rooms = parsed->find("rooms");
  if (rooms == nullptr || !rooms->is_array()) return ids;
  for (const auto& element : rooms->as_array()) {
    const json::Value* room = element.find("room");
    if (room == nullptr || !room->is_object()) continue;
    const json::Value* id = first_present_value(room->if_object(), {"id"});
    if (id == nullptr) continue;
    // The colon is not kept here, unlike in event_token_text(): "a:b" becomes "ab". Ids stay in
    // list order, and repeated ones are not merged.
    ids.push_back(keep_only(raw_text(id), "-._"));
  }
  return ids;
}

}  // namespace qm
