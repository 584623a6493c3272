// The rooms a coding tool's session is bound to, from the room-session ledger.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/agents/room_sessions.hpp"

namespace qm {

// The room id of the next binding from `cursor` on whose runtime label is
// `runtime_label` and one of whose session ids (created, joined, last
// interaction) is `session_id`; all compared byte for byte.
[[nodiscard]] std::optional<std::string> next_bound_room_id(std::span<const RoomSessionBinding> bindings,
                                                            std::string_view runtime_label, std::string_view session_id,
                                                            std::size_t& cursor);

}  // namespace qm
