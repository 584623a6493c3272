// Opening a room's agent session on this computer in a terminal window:
// resume the newest bound session, fork it when it is still in use, or start
// a fresh session with a hand-off prompt. Resuming takes the session over
// from background wakes and places a session hold in `live-sessions.json`;
// a claude-code fork is recorded in `wake-forks.json`. Both are undone when
// no terminal starts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/wake/terminal_launcher.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// The newest presence of a room's agent, as the joined rooms report it.
struct SessionPresenceSummary {
  std::string machine_label;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::uint64_t last_activity_at = 0;
  std::uint64_t updated_at = 0;
  bool live = false;
};

// What a room-session link asks for: the newest session of any runtime, or
// resuming or starting one of `runtime_label`.
struct RoomSessionRequest {
  enum class Kind : std::uint8_t { open, resume, start_new };
  Kind kind = Kind::open;
  std::string runtime_label;
};

struct OpenedTerminalSession {
  std::string runtime_label;
  bool resumed = false;
  bool forked = false;
};

enum class TerminalSessionError : std::uint8_t {
  StateDirectoryUnavailable,
  NoInteractiveRuntime,
  RuntimeNotInteractive,
  UnfinishedTurn,
  SessionOpenCannotFork,
  ForkNotRecorded,
  AlreadyOpening,
  HoldNotRecorded,
  TerminalMissing,
  TerminalFailed,
};

// The display text of `error`, without a final full stop.
[[nodiscard]] std::string_view terminal_session_error_text(TerminalSessionError error);

// The arguments that start a fresh interactive session of `runtime_label`
// (the prompt follows them); none for other labels.
[[nodiscard]] std::optional<std::vector<std::string>> interactive_session_arguments(std::string_view runtime_label);

// The prompt of a fresh session opened for room `room_id` at `now`.
[[nodiscard]] std::string handoff_prompt(const std::string& room_id, const std::string& room_title,
                                         const std::optional<SessionPresenceSummary>& presence, std::uint64_t now);

using TerminalLauncher = std::function<std::expected<void, TerminalLaunchError>(const TerminalLaunchRequest&)>;

// Opens the room's session in a terminal through `launch`.
[[nodiscard]] std::expected<OpenedTerminalSession, TerminalSessionError> open_room_session_in_terminal(
    const WakeRuntimeContext& context, const std::string& room_id, const std::string& room_title,
    const RoomSessionRequest& request, const std::optional<SessionPresenceSummary>& presence,
    const TerminalLauncher& launch = launch_in_terminal);

}  // namespace qm::tray::wake
