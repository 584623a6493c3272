// The Agent Room tools of the service double.
#include "testing/service_double/agent_rooms.hpp"

namespace qm::testing {
namespace {

// Answers two Agent Room tools from data a test stores beforehand. The constructor registers
// handlers that capture this, and each handler records its arguments before it filters or refuses
// anything, so refused calls show up in calls() too. One mutex covers the setters, the handlers
// and calls(), which lets a test change or inspect the data while requests are being served. An
// absent or non-string member reads as an empty string here, and the handlers take an empty
// runtime or after_event_id as not given.
std::string string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

}  // namespace

AgentRoomsDouble::AgentRoomsDouble(ServiceDouble& service) {
  service.add_tool("quillmesh_list_my_agent_rooms",
                   [this](const json::Value& arguments, const DoubleRequest&) { return list_rooms(arguments); });
  service.add_tool("quillmesh_wait_for_room_events",
                   [this](const json::Value& arguments, const DoubleRequest&) { return room_events(arguments); });
}

void AgentRoomsDouble::set_entries(json::Array entries) {
  const std::lock_guard lock(m_mutex);
  m_entries = std::move(entries);
}

void AgentRoomsDouble::set_pending(json::Array recruits, json::Array targets) {
  const std::lock_guard lock(m_mutex);
  m_recruits = std::move(recruits);
  m_targets = std::move(targets);
}

void AgentRoomsDouble::add_room(std::string room_id, json::Array events, bool participant) {
  const std::lock_guard lock(m_mutex);
  m_rooms[std::move(room_id)] = Room{std::move(events), participant};
}

std::vector<json::Value> AgentRoomsDouble::calls(const std::string& tool) const {
  const std::lock_guard lock(m_mutex);
  const auto it = m_calls.find(tool);
  return it == m_calls.end() ? std::vector<json::Value>{} : it->second;
}

ToolResult AgentRoomsDouble::list_rooms(const json::Value& arguments) {
  const std::lock_guard lock(m_mutex);
  m_calls["quillmesh_list_my_agent_rooms"].push_back(arguments);
  const std::string runtime = string_member(arguments, "runtime");
  std::size_t limit = 50;
  // A limit that is absent or does not convert to an unsigned number becomes 50; a limit of 0
  // gives an empty list.
  if (const json::Value* value = arguments.find("limit")) limit = value->to_u64().value_or(50);
  json::Array rooms;
  for (const json::Value& entry : m_entries) {
    // The limit counts entries that passed the runtime filter, not entries looked at.
    if (rooms.size() >= limit) break;
    const json::Value* participant = entry.find("participant");
    if (!runtime.empty() && (participant == nullptr || string_member(*participant, "runtime") != runtime)) continue;
    rooms.push_back(entry);
  }
  return ToolResult::text(json::write_compact(
      json::Object{{"rooms", std::move(rooms)}, {"pending_recruits", m_recruits}, {"pending_targets", m_targets}}));
}

ToolResult AgentRoomsDouble::room_events(const json::Value& arguments) {
  const std::lock_guard lock(m_mutex);
  m_calls["quillmesh_wait_for_room_events"].push_back(arguments);
  const auto room = m_rooms.find(string_member(arguments, "room_id"));
  if (room == m_rooms.end()) return ToolResult::error("Room not found");
  if (!room->second.participant) return ToolResult::error("Not a participant of this room");
  const std::string after = string_member(arguments, "after_event_id");
  json::Array events;
  bool seen = after.empty();
  for (const json::Value& event : room->second.events) {
    // The push comes before the cursor test, so the cursor event itself is left out: with events
    // e1, e2, e3 and after e2, only e3 is returned.
    if (seen) events.push_back(event);
    if (string_member(event, "id") == after) seen = true;
  }
  if (!seen) return ToolResult::error("after_event_id is not an event in this room");
  // Taken before events is moved into the reply. With nothing new, the caller gets its own cursor
  // back and can poll again with it.
  const std::string cursor = events.empty() ? after : string_member(events.back(), "id");
  return ToolResult::text(json::write_compact(json::Object{{"events", std::move(events)}, {"cursor", cursor}}));
}

}  // namespace qm::testing
