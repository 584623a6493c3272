// The last handled event of every followed room, kept per workspace in
// `room-event-cursors.json` so the next room-events read asks only for newer
// events. The file follows the active environment and workspace.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qm::tray::supervisor {

struct RoomEventCursors {
  std::uint32_t schema = 1;
  std::map<std::string, std::string> cursors;

  void set_cursor(std::string room_id, std::string event_id) { cursors[std::move(room_id)] = std::move(event_id); }
  // Writes the whole record to `path` through the atomic writer.
  [[nodiscard]] IoResult<void> save(const std::string& path) const;
  bool operator==(const RoomEventCursors&) const = default;
};

// The file text: two-space indentation and a final newline.
[[nodiscard]] std::string cursors_file_text(const RoomEventCursors& record);
// Lenient reading: other members ignored, defaults for absent ones; nothing
// for a repeated member, a bad schema or a value that is not a string.
[[nodiscard]] std::optional<RoomEventCursors> parse_room_event_cursors(std::string_view text);

// The cursor file of the active workspace, moving an older copy from the
// state directory in the first time.
[[nodiscard]] std::string room_cursor_file(const std::string& state_dir);

// The cursors as the wake watcher holds them.
struct WakeWatcherState {
  std::optional<std::string> state_dir;
  std::optional<std::string> cursor_path;
  RoomEventCursors cursors;
  std::map<std::string, std::string> pending_cursors;
  // Replies in a row that could not be read, by room.
  std::map<std::string, unsigned> unreadable_replies;

  // When the active environment or workspace changed since the load, the
  // cursors of the new workspace are loaded; true when they were.
  bool follow_active_workspace();
};

// Never fails: every problem gives the empty record.
[[nodiscard]] WakeWatcherState load_room_event_cursors(const std::optional<std::string>& state_dir);

}  // namespace qm::tray::supervisor
