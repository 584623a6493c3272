// The coding tools' hook events: one JSON payload per call turned into the
// live-session, room-session and wake-fork ledgers and, for a room that a
// session opens or joins, the runtime registry. A hook runs inside the coding
// tool's turn, so apart from a malformed command line nothing here fails
// visibly: every failure is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/wake_forks.hpp"
#include "core/base/json.hpp"

namespace qm {

// What a service tool call did to a room.
enum class RoomToolCallKind : std::uint8_t { open, join, other };

// The variables the desktop program sets on a coding tool it starts as a
// fork of a room's session; each sanitized and not empty.
struct WakeForkEnv {
  std::string correlation_token;
  std::string parent_session_id;
  std::string room_id;
};

// Where and as whom one hook call records: the state directory, the runtime
// label as given, the sanitized session id, and the process id stored in the
// session's marker (the coding tool's).
struct HookCall {
  std::string state_dir;
  std::string runtime;
  std::string session;
  std::uint32_t pid = 0;
};

// The result of one hook command: standard output (the session context text
// or nothing), standard error and exit status.
struct HookEventResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// The most standard-input bytes a hook call reads; a larger payload is ignored.
inline constexpr std::size_t kHookPayloadMaxBytes = std::size_t{16} << 20;
// The deepest level the room and participant searches look at (0 to 6).
inline constexpr std::size_t kHookSearchDepth = 7;
// The usage line of `agent hook-event`, with its line feed.
inline constexpr std::string_view kHookEventUsage =
    "usage: quillmesh agent hook-event --runtime <label> (payload on stdin)\n";

// `text` with every character other than ASCII letters, digits, "-", "." and
// "_" dropped.
[[nodiscard]] std::string sanitize_id_token(std::string_view text);

// The kind of the tool `tool_name` (the service's tool names may carry the
// coding tool's own prefix); nothing for read-only and foreign tools.
[[nodiscard]] std::optional<RoomToolCallKind> classify_room_tool_call(std::string_view tool_name);

// The room id named in `value` (searched to seven levels, JSON inside strings
// included, `related_rooms` skipped), sanitized; callers pass `depth` 0.
[[nodiscard]] std::optional<std::string> find_room_id(const json::Value& value, std::size_t depth);

// The `participant.id` named in `value`, searched like find_room_id().
[[nodiscard]] std::optional<std::string> find_participant_id(const json::Value& value, std::size_t depth);

// The fork variables of the environment; nothing unless all three are set,
// UTF-8 and not empty after sanitizing.
[[nodiscard]] std::optional<WakeForkEnv> read_wake_fork_env();

// Records the fork `fork` of session `session` in `ledger`: kept as it is
// when its correlation token is known, else the session's record is updated
// or one appended; past 256 records superseded ones go first, then the oldest.
void record_wake_fork(WakeForkLedger& ledger, std::string_view session, std::string_view runtime,
                      const WakeForkEnv& fork, std::uint64_t now);

// The context text that names `room_ids` (not empty) to the session's agent.
[[nodiscard]] std::string session_context_text(const std::vector<std::string>& room_ids);

// SessionStart: opens the session's marker, records the fork when there is one
// (and its parent is another session), and gives the context text when the
// session is bound to a room.
[[nodiscard]] std::string hook_session_context(const HookCall& call, const std::optional<WakeForkEnv>& fork);

// SessionEnd: removes the session's markers.
void remove_live_session_marker(const HookCall& call);

// UserPromptSubmit and Stop: keeps the marker current and counts the turn.
void count_submitted_turn(const HookCall& call);
void count_completed_turn(const HookCall& call);

// Any tool event: keeps the marker current.
void record_live_session_activity(const HookCall& call);

// A room tool call: records the binding of the room named in `payload` and,
// for an open or join with a working directory, registers the runtime.
void record_room_tool_call(const HookCall& call, RoomToolCallKind kind, const json::Object& payload);

// The whole hook command: `args` are the words after `hook-event`, `input`
// the bytes of standard input (`input_too_large` when more than
// kHookPayloadMaxBytes were offered).
[[nodiscard]] HookEventResult run_hook_event(const std::vector<std::string_view>& args, std::string_view input,
                                             bool input_too_large, const std::string& state_dir, std::uint32_t pid);

}  // namespace qm
