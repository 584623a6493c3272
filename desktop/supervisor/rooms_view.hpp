// The joined rooms view: the strict reading of `quillmesh rooms list --json`,
// the refresh that turns it into menu entries and the pending recruits and
// targets that wake activation follows, the projection the window and the
// room sessions read, and the window's answer.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::supervisor {

// The records as the command-line program writes them; absent keys take
// their defaults.
struct RawJoinedRoomPresence {
  std::string participant_id;
  std::string runtime;
  std::string owner_user_id;
  bool live = false;
  std::string machine_label;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::uint64_t> dirty_files;
  std::optional<std::string> last_turn_at;
  std::string updated_at;
};
struct RawJoinedRoom {
  std::string room_id;
  std::string owner_user_id;
  std::string title;
  std::string provider;
  std::string object_type;
  std::string external_id;
  std::string status;
  std::string last_event_type;
  std::string last_event_id;
  std::string last_event_at;
  std::string updated_at;
  std::uint64_t action_item_count = 0;
  std::vector<std::string> participants;
  std::vector<std::string> participant_ids;
  std::vector<RawJoinedRoomPresence> presence;
};
struct RawPendingRecruit {
  std::string room_id;
  std::string workspace_id;
  std::optional<std::string> title;
  std::string event_id;
  std::string target_runtime;
  bool cross_owner = true;
  std::string created_at;
};
struct RawPendingTarget {
  std::string room_id;
  std::string workspace_id;
  std::optional<std::string> title;
  std::string event_id;
  std::string event_type;
  std::optional<std::string> target_runtime;
  bool cross_owner = true;
  std::optional<std::string> actor_participant_id;
  std::string created_at;
};
struct RawJoinedRoomsList {
  std::int64_t schema = 0;
  std::vector<RawJoinedRoom> rooms;
  std::vector<RawPendingRecruit> pending_recruits;
  std::vector<RawPendingTarget> pending_targets;
};

// The whole document, or the reader's message: a repeated key, a value of
// the wrong kind, trailing text or a `schema` other than 1 refuse all of it.
[[nodiscard]] std::expected<RawJoinedRoomsList, std::string> decode_joined_rooms_list(std::string_view text);

struct JoinedRoomPresenceRow {
  std::optional<std::uint64_t> dirty_files;
  std::string participant_id;
  std::string owner_user_id;
  std::string runtime;
  std::string machine_label;
  std::string updated_at;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> last_turn_at;
  bool live = false;
  friend bool operator==(const JoinedRoomPresenceRow&, const JoinedRoomPresenceRow&) = default;
};

struct JoinedRoomEntry {
  std::string key;
  std::string room_id;
  std::string label;
  std::string url;
  std::string title;
  std::string work_object_id;
  std::string status;
  std::string activity_at;
  std::vector<std::string> participant_labels;
  std::vector<std::string> participant_ids;
  std::string owner_user_id;
  std::vector<JoinedRoomPresenceRow> presence;
  std::string subject;
  std::string last_event_id;
  std::string last_event_type;
  std::uint64_t action_item_count = 0;
  friend bool operator==(const JoinedRoomEntry&, const JoinedRoomEntry&) = default;
};

struct JoinedRoomPendingRecruit {
  std::string room_id;
  std::string workspace_id;
  std::string title;
  std::string event_id;
  std::string target_runtime;
  std::string created_at;
  bool cross_owner = true;
  friend bool operator==(const JoinedRoomPendingRecruit&, const JoinedRoomPendingRecruit&) = default;
};

struct JoinedRoomPendingTarget {
  std::string room_id;
  std::string workspace_id;
  std::string title;
  std::string event_id;
  std::string event_type;
  std::string created_at;
  std::optional<std::string> target_runtime;
  std::optional<std::string> actor_participant_id;
  bool cross_owner = true;
  friend bool operator==(const JoinedRoomPendingTarget&, const JoinedRoomPendingTarget&) = default;
};

// At most this many recruits and targets are kept, counted while they are read.
inline constexpr std::size_t kPendingCap = 50;
// The window lists at most this many entries.
inline constexpr std::size_t kWindowEntryCap = 50;

struct JoinedRoomsRefresh {
  std::vector<JoinedRoomEntry> entries;
  std::vector<JoinedRoomPendingRecruit> pending_recruits;
  std::vector<JoinedRoomPendingTarget> pending_targets;
};

// The list output of one run for `api_base`, or none when it is unreadable,
// its API base is not a server origin, or it named rooms and none survived.
// Touches no shared state.
[[nodiscard]] std::optional<JoinedRoomsRefresh> refresh_joined_rooms_projection(std::string_view stdout_text,
                                                                                std::string_view api_base);

inline constexpr std::string_view kRoomsLive = "Rooms — live";
inline constexpr std::string_view kRoomsStale = "Rooms — stale";
inline constexpr std::string_view kRoomsUnavailable = "Rooms — unavailable";
inline constexpr std::string_view kRoomsReconnecting = "Rooms — reconnecting";

// The tray's rooms view, behind "joined rooms projection lock"; copies of it
// are snapshots.
struct JoinedRoomsProjection {
  std::string api_base;
  std::string status_label;
  std::vector<JoinedRoomEntry> entries;
  bool stale = false;
};

// The projection's lock, the projection and its changed hook, which is
// called after every change once the lock is released.
struct JoinedRoomsView {
  std::mutex mutex;  // joined rooms projection lock
  JoinedRoomsProjection projection;
};

// Each returns whether the projection changed (so the caller runs its hook).
bool mark_joined_rooms_unavailable(JoinedRoomsView& view);
bool note_joined_rooms_api_base(JoinedRoomsView& view, const std::string& api_base);
bool publish_joined_rooms_refresh(JoinedRoomsView& view, const std::string& api_base,
                                  std::vector<JoinedRoomEntry> entries);
[[nodiscard]] JoinedRoomsProjection read_joined_rooms_snapshot(JoinedRoomsView& view);

// The window's answer: the label, the number of entries, the first 50 of
// them with their shown fields, and whether they are stale.
[[nodiscard]] json::Value joined_rooms_window_answer(const JoinedRoomsProjection& projection);

}  // namespace qm::tray::supervisor
