// The Agent Room state of the current workspace: the small key=value file
// `rooms/current.state` that `agent room remember|mark-read|mark-update`
// write and `agent room gate` and `rooms status` read. Values are never
// quoted or escaped; every value written is first checked to be safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qm {

// The state file in memory. `values` holds the first value of each key.
struct RoomState {
  std::vector<std::string> lines;
  std::map<std::string, std::string, std::less<>> values;
  bool loaded = false;

  // The stored value of `key`, or empty when absent.
  [[nodiscard]] std::string_view value(std::string_view key) const;
  // Whether `room_id` and `participant_id` are both present and not empty.
  [[nodiscard]] bool active() const;
};

// The state file below `workspace_state_dir`: rooms/current.state.
[[nodiscard]] std::string room_state_path(std::string_view workspace_state_dir);

// The file at `path`; an empty state (`loaded` false) when it cannot be read
// or is not UTF-8. "\r\n" line ends read as "\n".
[[nodiscard]] RoomState read_room_state(const std::string& path);

// Sets `key` to `value` on every line of the key (appending one when none
// has it); an empty `value` removes every line of the key.
void set_room_state_value(RoomState& state, std::string_view key, std::string_view value);

// Whether `text` may be stored: no quotation mark, equals sign, backslash or
// control character (U+0000-U+001F, U+007F-U+009F); an empty text is safe.
[[nodiscard]] bool is_safe_room_state_value(std::string_view text);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
[[nodiscard]] std::string format_utc_timestamp();

// Replaces `target` with `content` through the one atomic writer (a sibling
// temporary file, renamed over it; removed when anything fails).
[[nodiscard]] IoResult<void> replace_file_through_temp(const std::string& target, std::string_view content);

// Writes `state` to `path` (the schema line first when the file was not
// loaded) and gives the text to show: empty, or in a dry run (`dry_run`)
// one "  [dry-run] would set room state KEY" line per key of `keys` unless
// `quiet`, with nothing written.
[[nodiscard]] IoResult<std::string> write_room_state(const std::string& path, const RoomState& state,
                                                     const std::vector<std::string_view>& keys, bool dry_run,
                                                     bool quiet);

}  // namespace qm
