// The service's Agent Room tools on the double: the joined rooms of the
// signed-in user's agents (one entry per participant membership, narrowed by
// `runtime` as the service does) with the pending wake requests, and the
// events of one room after a cursor, refused with the service's own
// messages for an unknown room, a room the caller is not part of, or a
// cursor that is not an event of the room.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

class AgentRoomsDouble {
 public:
  // Adds the tools to `service`; `this` must outlive it.
  explicit AgentRoomsDouble(ServiceDouble& service);
  AgentRoomsDouble(const AgentRoomsDouble&) = delete;
  AgentRoomsDouble& operator=(const AgentRoomsDouble&) = delete;

  // The membership entries, in the order the service lists them.
  void set_entries(json::Array entries);
  void set_pending(json::Array recruits, json::Array targets);
  // A room whose events the caller may read (`participant`) or not.
  void add_room(std::string room_id, json::Array events, bool participant = true);
  // The arguments of each call of the tool `tool`, oldest first.
  [[nodiscard]] std::vector<json::Value> calls(const std::string& tool) const;

 private:
  struct Room {
    json::Array events;
    bool participant = true;
  };
  ToolResult list_rooms(const json::Value& arguments);
  ToolResult room_events(const json::Value& arguments);

  mutable std::mutex m_mutex;
  json::Array m_entries;
  json::Array m_recruits;
  json::Array m_targets;
  std::map<std::string, Room> m_rooms;
  std::map<std::string, std::vector<json::Value>> m_calls;
};

}  // namespace qm::testing
