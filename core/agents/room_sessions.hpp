// The room session ledger: for each agent room and runtime, the sessions
// that opened, joined and last touched the room, with the working directory,
// machine and participant of that runtime; `room-sessions.json` in the state
// directory. A cache: whatever cannot be read is the empty ledger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

// One binding, identified by (`room_id`, `runtime_label`).
struct RoomSessionBinding {
  std::string room_id;
  std::string runtime_label;
  std::optional<std::string> created_session_id;
  std::optional<std::string> joined_session_id;
  std::optional<std::string> last_interaction_session_id;
  std::optional<std::string> working_directory;
  std::optional<std::string> machine_id;
  std::optional<std::string> participant_id;
  std::uint64_t updated_at = 0;

  static const record::Table<RoomSessionBinding>& table();
  friend bool operator==(const RoomSessionBinding&, const RoomSessionBinding&) = default;
};

struct RoomSessionLedger {
  std::uint32_t schema = 1;
  std::vector<RoomSessionBinding> bindings;

  static const record::Table<RoomSessionLedger>& table();
  friend bool operator==(const RoomSessionLedger&, const RoomSessionLedger&) = default;
};

// How the session touched the room.
enum class RoomSessionRole : std::uint8_t {
  created,      // it opened the room
  joined,       // it joined the room
  interaction,  // any other room call
};

// What one room call tells about the binding of its room and runtime. The
// optional texts are named so that they cannot be swapped by position; an
// absent one leaves the stored value as it is.
struct RoomSessionUpdate {
  std::string room_id;
  std::string runtime_label;
  RoomSessionRole role = RoomSessionRole::interaction;
  std::string session_id;
  std::optional<std::string> working_directory;
  std::optional<std::string> machine_id;
  std::optional<std::string> participant_id;
  std::uint64_t now = 0;
};

inline constexpr std::string_view kRoomSessionsFileName = "room-sessions.json";
// The most bindings the ledger keeps; past it the least recently updated go.
inline constexpr std::size_t kRoomSessionCap = 512;
// The size cap of the ledger file; a larger file reads as damaged.
inline constexpr std::size_t kRoomSessionsMaxBytes = std::size_t{16} << 20;

// The ledger at `path`; the empty ledger on any failure or another schema.
[[nodiscard]] RoomSessionLedger load_room_session_ledger(const std::string& path);

// Writes `ledger` to `path`; fails with "path contains invalid UTF-8
// characters" before writing when a working directory is not UTF-8, and with
// EILSEQ when any other text is not.
[[nodiscard]] IoResult<void> save_room_session_ledger(const std::string& path, const RoomSessionLedger& ledger);

// The bytes save_room_session_ledger() writes for `ledger` at `path`, or the
// error it gives.
[[nodiscard]] IoResult<std::string> room_session_ledger_text(const std::string& path, const RoomSessionLedger& ledger);
// The same, built in a string with `capacity` bytes reserved.
[[nodiscard]] IoResult<std::string> room_session_ledger_text(const std::string& path, const RoomSessionLedger& ledger,
                                                             std::size_t capacity);

// Under the ledger's update lock: loads, applies `change`, saves; returns the
// saved ledger. A refused save leaves the file as it was.
[[nodiscard]] IoResult<RoomSessionLedger> update_room_session_ledger(
    const std::string& path, const std::function<void(RoomSessionLedger&)>& change);

// Records the room call `update`: finds or appends the binding of the pair,
// stores the session id by role and the given optional texts, sets
// `updated_at`, then applies the cap.
void upsert_room_session_binding(RoomSessionLedger& ledger, const RoomSessionUpdate& update);

// The first binding of the pair.
[[nodiscard]] const RoomSessionBinding* find_room_session_binding(const RoomSessionLedger& ledger,
                                                                  std::string_view room_id,
                                                                  std::string_view runtime_label);

}  // namespace qm
