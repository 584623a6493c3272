// The wake watcher: pending recruits and targets of the joined-rooms list
// and the new events of each joined room become wake candidates, and the
// room event cursors are kept (a room seen for the first time starts at its
// newest event; a cursor the service no longer knows is rebased).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "desktop/supervisor/room_cursors.hpp"
#include "desktop/supervisor/rooms_view.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// The most candidates the watcher queues; a full queue takes no more.
inline constexpr std::size_t kWakeCandidateCap = 256;
// Unreadable replies in a row after which a room's cursor moves on to its
// newest event.
inline constexpr unsigned kUnreadableRepliesBeforeRebase = 3;

struct JoinedRoom {
  std::string room_id;
  std::string owner_user_id;
  std::string last_event_id;
  std::string title;
  std::vector<std::string> participant_ids;
};
struct PendingRecruit {
  std::string event_id;
  std::string room_id;
  std::string workspace_id;
  std::string target_runtime;
  bool cross_owner = true;
  std::string title;
};
struct PendingTarget {
  std::string event_id;
  std::string room_id;
  std::string workspace_id;
  std::optional<std::string> target_runtime;
  bool cross_owner = true;
  std::string event_type;
  std::optional<std::string> actor_participant_id;
  std::string title;
};
struct JoinedRoomsList {
  std::vector<JoinedRoom> rooms;
  std::vector<PendingRecruit> recruits;
  std::vector<PendingTarget> targets;
};

// What the watcher follows of one joined rooms refresh: the rooms with their
// cleaned titles and checked identifiers, and the pending recruits and targets.
[[nodiscard]] JoinedRoomsList joined_rooms_list_from(const supervisor::JoinedRoomsRefresh& refresh);

// One read of a room's events: the exit code (absent when the job ended
// without one) and both output texts.
struct RoomEventsRead {
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;
};
// Reads the events of `room_id` after `after_event_id`; nothing when the job could not run.
using RoomEventsReader =
    std::function<std::optional<RoomEventsRead>(const std::string& room_id, const std::string& after_event_id)>;

// What the classification of one room's events reads.
struct ClassifyInputs {
  const std::vector<RuntimeEntry>* registry = nullptr;
  const std::vector<RoomSessionBinding>* bindings = nullptr;
  std::optional<std::string> machine_id;
  std::optional<std::string> viewer_user_id;
  std::uint64_t now = 0;
};

// The runtime labels of the room's local bindings with a usable runtime
// whose participant is not `exclude_participant_id` (when not empty), in order.
[[nodiscard]] std::vector<std::string> bound_room_runtimes(const std::vector<RoomSessionBinding>& bindings,
                                                           const std::vector<RuntimeEntry>& registry,
                                                           const std::optional<std::string>& machine_id,
                                                           std::string_view room_id,
                                                           std::string_view exclude_participant_id);

// Classifies one room's events read after its cursor (`reply_text`, the
// read's standard output) into candidates, and moves the room's cursor.
void process_room_event_batch(const WakeRuntimeContext& context, supervisor::WakeWatcherState& watcher,
                              std::deque<WakeCandidate>& candidates, const JoinedRoom& room,
                              std::string_view reply_text, const ClassifyInputs& inputs);

// One watcher pass under "wake watcher lock" (held by the caller).
void run_wake_watcher_pass(const WakeRuntimeContext& context, supervisor::WakeWatcherState& watcher,
                           std::deque<WakeCandidate>& candidates, const JoinedRoomsList& list,
                           const RoomEventsReader& read_events, const std::atomic<bool>* stop);

}  // namespace qm::tray::wake
