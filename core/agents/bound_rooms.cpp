// Bound rooms of a session.
#include "core/agents/bound_rooms.hpp"

namespace qm {

std::optional<std::string> next_bound_room_id(std::span<const RoomSessionBinding> bindings,
                                              std::string_view runtime_label, std::string_view session_id,
                                              std::size_t& cursor) {
  while (cursor < bindings.size()) {
    // The cursor moves on before the tests, so the next call resumes after the returned binding.
    // Start it at 0 and keep the bindings unchanged between calls; a room with several matching
    // bindings comes back repeatedly.
    const RoomSessionBinding& b = bindings[cursor++];
    if (b.runtime_label != runtime_label) continue;
    if (b.created_session_id == session_id || b.joined_session_id == session_id ||
        b.last_interaction_session_id == session_id) {
      return b.room_id;
    }
  }
  return std::nullopt;
}

}  // namespace qm
