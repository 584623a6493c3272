// The fold keeps one working record per room id in a map ordered by id, so
// that rows with equal recency stay in ascending id order after the stable
// sort. Malformed entries never fail the command: they are skipped, and
// missing fields take their defaults.
#include "cli/commands/rooms/rooms_list.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/common/mcp_tool_json.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The length of the UTF-8 sequence led by `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Tested from the highest lead byte down, so each line needs only a lower bound. Continuation
  // bytes, 0x80 to 0xBF, fall through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Needs a non-empty `ch`, as it reads the first byte at once; `sanitize_cut` passes at least one
// byte.
bool is_control_sequence(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // U+0080..U+009F are C2 80..C2 9F.
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// Counts characters, not bytes, and replaces each control character by one `?`. With a limit of 2,
// "a\nb" becomes "a?"; a three-byte character counts as one and is never split by the cut.
std::string sanitize_cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
    // A sequence cut off at the end of the text claims more bytes than are left; the minimum keeps
    // `i` from passing the end.
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view ch = text.substr(i, n);
    if (is_control_sequence(ch)) {
      out += '?';
    } else {
      out += ch;
    }
    i += n;
  }
  return out;
}

// Accepts a null parent and returns null for a missing member or one of another type, so lookups
// can be chained without checks in between.
const Object* object_member(const Value* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  const Value* member = parent->find(key);
  return member != nullptr ? member->if_object() : nullptr;
}

// A non-empty string member, else the empty text.
std::string text_of(const Object* object, std::string_view key) {
  // Null objects are allowed here, which lets `entry_row` read from `work`, `last` or
  // `participant` when the entry has none of them.
  if (object == nullptr) return {};
  const Value* member = object->find(key);
  const auto text = member != nullptr ? member->if_string() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

std::string first_text(std::initializer_list<std::string> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate.empty()) return candidate;
  }
  return {};
}

// For optional fields: missing, of another type and empty all become null, so a reader has one
// form of "unknown" to handle.
Value text_or_null(const Object& object, std::string_view key) {
  std::string text = text_of(&object, key);
  if (text.empty()) return nullptr;
  return text;
}

const Array* array_member(const Value& parent, std::string_view key) {
  const Value* member = parent.find(key);
  return member != nullptr ? member->if_array() : nullptr;
}

// The first element of `workObjects` that is an object.
const Object* first_work_object(const Value& entry) {
  const Array* work = array_member(entry, "workObjects");
  if (work == nullptr) return nullptr;
  for (const Value& element : *work) {
    if (const Object* object = element.if_object()) return object;
  }
  return nullptr;
}

// The fixed last candidate means a label is never empty, even for an entry without a participant.
std::string participant_label(const Object* participant) {
  return first_text({text_of(participant, "ownerEmail"), text_of(participant, "runtime"), "Agent"});
}

// Builds one key per action item from its event id and its full JSON. The same item repeated in
// several entries of a room counts once, while two different items on one event count as two.
std::set<std::string> action_item_keys(const Value& entry) {
  std::set<std::string> keys;
  if (const Array* items = array_member(entry, "actionItems")) {
    for (const Value& item : *items) {
      const Object* event = item.is_object() ? object_member(&item, "event") : nullptr;
      keys.insert(text_of(event, "id") + json::write_compact(item));
    }
  }
  return keys;
}

Array presence_views(const Value& entry) {
  Array views;
  if (const Array* presence = array_member(entry, "presence")) {
    for (const Value& element : *presence) {
      if (auto view = presence_row(element)) views.emplace_back(std::move(*view));
    }
  }
  return views;
}

// Keys are compared as plain text, so the order is by time only as far as the timestamps share one
// sortable format. A row with neither field has an empty key and sorts last.
std::string recency_key(const Object& row) {
  return first_text({text_of(&row, "lastEventAt"), text_of(&row, "updatedAt")});
}

// What is gathered for one room over all its entries: `row` comes from the most recent entry, the
// three sets are unions over every entry.
struct RoomListEntry {
  Object row;
  std::set<std::string> action_keys;
  std::set<std::string> labels;
  std::set<std::string> participant_ids;
};

// The set has already removed duplicates and ordered the values, so the output does not depend on
// the order of the entries.
Array string_array(const std::set<std::string>& values) {
  Array out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

// The row of one entry (keys 1 to 18), or nothing for an entry to skip.
std::optional<Object> entry_row(const Value& entry, std::string& room_id, std::set<std::string>& action_keys,
                                std::string& label, std::string& participant_id) {
  // A null `room` gives an empty id, so an entry that is no object, one without a room and one
  // without an id all leave by the same test.
  const Object* room = entry.is_object() ? object_member(&entry, "room") : nullptr;
  room_id = text_of(room, "id");
  if (room_id.empty()) return std::nullopt;
  // A room whose id cannot be turned into a link is dropped, so each row in the list has a
  // `deepLinkPath`.
  auto route = room_view_query(room_id);
  if (!route) return std::nullopt;
  const Object* work = first_work_object(entry);
  const Object* last = object_member(&entry, "lastEvent");
  const Object* participant = object_member(&entry, "participant");
  action_keys = action_item_keys(entry);
  label = participant_label(participant);
  participant_id = text_of(participant, "id");

  Object row;
  // Eighteen keys are added here; the nineteenth, `participantCount`, is set by `folded_rows`.
  row.reserve(19);
  row.push_back("roomId", room_id);
  row.push_back("ownerUserId", text_of(participant, "ownerUserId"));
  row.push_back("workspaceId",
                first_text({text_of(room, "workspaceId"), text_of(work, "workspaceId"), text_of(last, "workspaceId")}));
  // The id is the last resort, so a title is never empty.
  row.push_back("title",
                first_text({text_of(room, "title"), text_of(work, "title"), text_of(work, "externalId"), room_id}));
  row.push_back("status", text_of(room, "status"));
  row.push_back("provider", text_of(work, "provider"));
  row.push_back("objectType", text_of(work, "objectType"));
  row.push_back("externalId", text_of(work, "externalId"));
  row.push_back("url", text_of(work, "url"));
  row.push_back("lastEventType", text_of(last, "type"));
  row.push_back("lastEventId", text_of(last, "id"));
  // Takes the room's own update time when there is no last event, so such a room still has a place
  // in the recency order.
  row.push_back("lastEventAt", first_text({text_of(last, "createdAt"), text_of(room, "updatedAt")}));
  row.push_back("updatedAt", text_of(room, "updatedAt"));
  // This count and the two participant arrays describe this entry alone; `folded_rows` overwrites
  // them with the totals for the room.
  row.push_back("actionItemCount", static_cast<unsigned long long>(action_keys.size()));
  row.push_back("participants", Array{label});
  row.push_back("participantIds", participant_id.empty() ? Array{} : Array{participant_id});
  row.push_back("presence", presence_views(entry));
  row.push_back("deepLinkPath", std::move(*route));
  return row;
}

// Folds the entries into one row per room. If two entries of a room hold the action keys {a, b}
// and {b, c}, its row shows an `actionItemCount` of 3, both labels if they differ, and the
// remaining fields of the more recent entry. A reply that is no object, or has no `rooms` array,
// gives an empty array.
Array folded_rows(const Value& reply) {
  std::map<std::string, RoomListEntry> rooms;
  if (const Array* entries = reply.is_object() ? array_member(reply, "rooms") : nullptr) {
    for (const Value& entry : *entries) {
      std::string room_id;
      std::set<std::string> action_keys;
      std::string label;
      std::string participant_id;
      auto row = entry_row(entry, room_id, action_keys, label, participant_id);
      if (!row) continue;
      // The row is copied, not moved: when the room is already known nothing is inserted, and
      // `*row` is still needed for the comparison that follows.
      auto [it, inserted] = rooms.try_emplace(room_id, RoomListEntry{*row, {}, {}, {}});
      // The later entry wins on equal recency.
      if (!inserted && recency_key(*row) >= recency_key(it->second.row)) it->second.row = std::move(*row);
      // The sets grow even when the entry's row loses on recency, so an older entry still adds its
      // items and participants.
      it->second.action_keys.merge(action_keys);
      it->second.labels.insert(label);
      if (!participant_id.empty()) it->second.participant_ids.insert(participant_id);
    }
  }
  std::vector<Object> rows;
  rows.reserve(rooms.size());
  for (auto& [id, record] : rooms) {
    Object row = std::move(record.row);
    row.set("actionItemCount", static_cast<unsigned long long>(record.action_keys.size()));
    row.set("participants", string_array(record.labels));
    // Counts distinct labels, not ids: two participants both labelled "Agent" count as one here
    // but keep two entries in `participantIds`.
    row.set("participantCount", static_cast<unsigned long long>(record.labels.size()));
    row.set("participantIds", string_array(record.participant_ids));
    rows.push_back(std::move(row));
  }
  sort_rooms_by_recency(rows);
  Array out;
  out.reserve(rows.size());
  for (auto& row : rows) out.emplace_back(std::move(row));
  return out;
}

// `view` returns an optional row; elements it refuses are left out, and the others keep the order
// of the reply.
template <typename View>
Array pending_views(const Value& reply, std::string_view key, View view) {
  Array out;
  if (const Array* elements = reply.is_object() ? array_member(reply, key) : nullptr) {
    for (const Value& element : *elements) {
      if (auto built = view(element)) out.emplace_back(std::move(*built));
    }
  }
  return out;
}

// The fields the two pending views share, up to `eventId`.
std::optional<Object> pending_head(const Value& element) {
  // May be null. `text_of` then returns empty texts and the function leaves before `object` is
  // dereferenced for the title.
  const Object* object = element.if_object();
  const std::string room_id = text_of(object, "room_id");
  const std::string event_id = text_of(object, "event_id");
  if (room_id.empty() || event_id.empty()) return std::nullopt;
  Object view;
  view.push_back("roomId", room_id);
  view.push_back("workspaceId", text_of(object, "workspace_id"));
  // Unlike `text_or_null`, this keeps an empty title as an empty string; only a missing title or
  // one of another type becomes null.
  const Value* title = object->find("title");
  view.push_back("title", title != nullptr && title->is_string() ? *title : Value(nullptr));
  view.push_back("eventId", event_id);
  return view;
}

// The fallback also covers a member that is not a boolean, such as the string "true".
bool bool_or(const Object& object, std::string_view key, bool fallback) {
  const Value* member = object.find(key);
  const bool* value = member != nullptr ? member->if_bool() : nullptr;
  return value != nullptr ? *value : fallback;
}

}  // namespace

// `max_chars` is a number of characters, so the result can be longer than that in bytes.
std::string json_str_or_empty(const json::Value& value, std::string_view key, std::size_t max_chars) {
  const Value* member = value.find(key);
  const auto text = member != nullptr ? member->if_string() : std::nullopt;
  if (!text) return {};
  return sanitize_cut(*text, max_chars);
}

// A text has at most as many characters as bytes, so its byte length is a limit that never cuts
// anything.
std::string replace_control_characters(std::string_view text) { return sanitize_cut(text, text.size()); }

// Accepts 1 to 64 characters from a-z, 0-9 and `-`, the first not a dash: `agent-1` passes, while
// `-agent`, `Agent` and `a_b` are refused.
bool is_valid_runtime_filter(std::string_view runtime) {
  if (runtime.empty() || runtime.size() > 64 || runtime.front() == '-') return false;
  return std::all_of(runtime.begin(), runtime.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; });
}

// Builds the view of one participant's presence, or nothing without a `participantId`. That test
// also covers an element that is no object, which is why `*object` may be dereferenced below it.
std::optional<json::Object> presence_row(const json::Value& element) {
  const Object* object = element.if_object();
  const std::string participant_id = text_of(object, "participantId");
  if (participant_id.empty()) return std::nullopt;
  Object view;
  view.push_back("participantId", participant_id);
  view.push_back("runtime", text_of(object, "runtime"));
  view.push_back("ownerUserId", text_of(object, "ownerUserId"));
  view.push_back("live", bool_or(*object, "live", false));
  view.push_back("machineLabel", text_of(object, "machineLabel"));
  view.push_back("repo", text_or_null(*object, "repo"));
  view.push_back("branch", text_or_null(*object, "branch"));
  view.push_back("headSha", text_or_null(*object, "headSha"));
  // Null stands for an unknown count, so it stays distinct from 0, which means no dirty files. A
  // value that does not convert to an unsigned integer becomes null as well.
  const Value* dirty = object->find("dirtyFiles");
  const auto dirty_count = dirty != nullptr ? dirty->to_u64() : std::nullopt;
  view.push_back("dirtyFiles", dirty_count ? Value(static_cast<unsigned long long>(*dirty_count)) : Value(nullptr));
  view.push_back("lastTurnAt", text_or_null(*object, "lastTurnAt"));
  view.push_back("updatedAt", text_of(object, "updatedAt"));
  return view;
}

std::optional<json::Object> pending_recruit_row(const json::Value& element) {
  auto view = pending_head(element);
  if (!view) return std::nullopt;
  // `pending_head` has returned a view, which it does only for an object, so `as_object` holds
  // here and in `pending_target_row`.
  const Object& object = element.as_object();
  view->push_back("targetRuntime", text_or_null(object, "target_runtime"));
  // A missing flag is read as true, so an element that does not say otherwise is shown as crossing
  // owners.
  view->push_back("crossOwner", bool_or(object, "cross_owner", true));
  view->push_back("createdAt", text_of(&object, "created_at"));
  return view;
}

std::optional<json::Object> pending_target_row(const json::Value& element) {
  auto view = pending_head(element);
  if (!view) return std::nullopt;
  const Object& object = element.as_object();
  view->push_back("eventType", text_of(&object, "event_type"));
  view->push_back("targetRuntime", text_or_null(object, "target_runtime"));
  view->push_back("crossOwner", bool_or(object, "cross_owner", true));
  view->push_back("actorParticipantId", text_or_null(object, "actor_participant_id"));
  view->push_back("createdAt", text_of(&object, "created_at"));
  return view;
}

// A row that is no object gets the empty key, the lowest there is.
std::string room_recency_key(const json::Value& row) {
  const Object* object = row.if_object();
  return object != nullptr ? recency_key(*object) : std::string();
}

void sort_rooms_by_recency(std::vector<json::Object>& rows) {
  if (rows.size() < 2) return;
  // Newest first. The comparison must stay strict, as sorting requires, and the sort stable, as
  // rows with equal keys would otherwise lose their id order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Object& a, const Object& b) { return recency_key(a) > recency_key(b); });
}

// Builds the one document behind both output forms. The three lists are always present, empty if
// the reply has nothing for them, so a reader need not test for the keys.
json::Object joined_rooms_document(const json::Value& reply) {
  Object document;
  document.push_back("schema", 1);
  document.push_back("rooms", folded_rows(reply));
  document.push_back("pendingRecruits", pending_views(reply, "pending_recruits", pending_recruit_row));
  document.push_back("pendingTargets", pending_views(reply, "pending_targets", pending_target_row));
  return document;
}

// Prints only the rooms; the pending recruits and targets appear in the JSON form alone. Cells are
// separated by tabs and rows by line breaks, so each cell has its control characters replaced, and
// a tab in a label cannot shift the columns.
std::string render_joined_rooms(const json::Object& document) {
  const Value* rooms = document.find("rooms");
  const Array* rows = rooms != nullptr ? rooms->if_array() : nullptr;
  if (rows == nullptr || rows->empty()) return "No joined Agent Rooms.\n";
  std::string out = "Quillmesh rooms\n  ROOM ID\tWORKSPACE\tPARTICIPANTS\tUPDATED\n";
  for (const Value& row : *rows) {
    std::string participants;
    if (const Array* labels = array_member(row, "participants")) {
      for (const Value& label : *labels) {
        if (!label.is_string()) continue;
        if (!participants.empty()) participants += ", ";
        participants += label.as_string();
      }
    }
    // Ids are cut at 64 characters and the time at 32, while the participants are cleaned but kept
    // in full.
    out += "  " + json_str_or_empty(row, "roomId", 64) + "\t" + json_str_or_empty(row, "workspaceId", 64) + "\t" +
           replace_control_characters(participants) + "\t" + json_str_or_empty(row, "updatedAt", 32) + "\n";
  }
  return out;
}

CommandOutput rooms_not_connected() {
  return CommandOutput{
      .stdout_text = {},
      .stderr_text = "error: not connected - run 'quillmesh login --server https://<host>/mcp' first.\n",
      .exit_code = 2};
}

// Checks the connection, then the filter, and only then calls the service, so a refused filter
// costs no request.
CommandOutput cmd_rooms_list(std::optional<std::string_view> runtime, bool json, bool refresh_forbidden) {
  if (read_json_string(connection_manifest_path(), "url").empty()) return rooms_not_connected();
  if (runtime && !is_valid_runtime_filter(*runtime)) {
    CommandOutput refusal = usage_error("error: rooms list: invalid --runtime: " + std::string(*runtime) + "\n");
    return json ? json_error_output(refusal) : refusal;
  }
  Object arguments;
  // The list comes from a single call with this limit; no further page is asked for.
  arguments.push_back("limit", 50);
  // Without a filter the argument is left out, not sent empty.
  if (runtime) arguments.push_back("runtime", std::string(*runtime));
  arguments.push_back("include_archived", true);
  auto reply = call_mcp_tool_json("quillmesh_list_my_agent_rooms", arguments, refresh_forbidden);
  // The failed output is already complete with text and exit code, and is returned unchanged even
  // with `--json`.
  if (!reply) return std::move(reply).error();
  const Object document = joined_rooms_document(*reply);
  CommandOutput out;
  out.stdout_text = json ? to_pretty_json_line(document) : render_joined_rooms(document);
  return out;
}

}  // namespace qm::cli
