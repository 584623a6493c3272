/*
 * Checks the walk over room bindings that yields, one call at a time, the rooms tied to a given
 * runtime label and session id.
 */
#include "core/agents/bound_rooms.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// The three optional ids are the places where a session can be named; each test row fills them to
// show which ones count.
RoomSessionBinding binding(const char* room, const char* label, std::optional<std::string> created,
                           std::optional<std::string> joined, std::optional<std::string> last) {
  RoomSessionBinding b;
  b.room_id = room;
  b.runtime_label = label;
  b.created_session_id = std::move(created);
  b.joined_session_id = std::move(joined);
  b.last_interaction_session_id = std::move(last);
  return b;
}

TEST(BoundRooms, MatchesTheLabelAndAnySessionIdInLedgerOrder) {
  const std::vector<RoomSessionBinding> bindings = {
      binding("r1", "codex", "s", std::nullopt, std::nullopt),
      binding("r2", "claude-code", std::nullopt, std::nullopt, "s"),
      binding("r3", "claude-code", "other", "x", std::nullopt),
      binding("r4", "claude-code", "s", std::nullopt, std::nullopt),
      binding("r5", "claude-code", std::nullopt, "s", std::nullopt),
      binding("r6", "claude-code", std::nullopt, std::nullopt, std::nullopt),
  };
  // The cursor carries the position from one call to the next. `r1` fails on the label, `r3` on
  // its ids and `r6` has none, so `r2`, `r4` and `r5` remain.
  std::size_t cursor = 0;
  std::vector<std::string> rooms;
  while (auto r = next_bound_room_id(bindings, "claude-code", "s", cursor)) rooms.push_back(*r);
  EXPECT_EQ(rooms, (std::vector<std::string>{"r2", "r4", "r5"}));
  cursor = 0;
  // An absent id never equals an empty session id.
  EXPECT_EQ(next_bound_room_id(bindings, "claude-code", "", cursor), std::nullopt);
}

}  // namespace
}  // namespace qm
