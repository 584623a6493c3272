// The room watcher: waits on the service for the events of each room that
// need this agent, prints them as JSON lines and runs the user's hook for
// each, keeping one cursor file per room so that an event is handled once for
// the workspace, also across restarts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/room_events.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/requests.hpp"

namespace qm::rooms {

// The watcher's command line.
struct RoomsWatchOptions {
  std::vector<std::string> rooms;  // every --room, in order
  std::string runtime_filter;
  std::string event_types;
  std::string on_event;
  bool once = false;
  bool json = false;
};

// How one round on one room ended.
enum class WatchRoundKind : std::uint8_t {
  done,    // carry on
  failed,  // --once only: the room's pending events were not drained
  fatal,   // stop the whole command with `message`
};

struct WatchRoundResult {
  WatchRoundKind kind = WatchRoundKind::done;
  std::string message;
};

// The settings read from the environment.
struct RoomsWatchSettings {
  double wait_timeout_s = 20;         // QM_ROOMS_WAIT_TIMEOUT
  std::uint64_t hook_timeout_s = 30;  // QM_ROOMS_HOOK_TIMEOUT; 0: no limit
  double rearm_sleep_s = 2;           // QM_ROOMS_REARM_SLEEP, never negative
  bool quiet = false;                 // QM_QUIET
  bool dry_run = false;               // QM_DRY_RUN or the global switch
};

// The settings of the current environment; `dry_run` is the global switch.
[[nodiscard]] RoomsWatchSettings rooms_watch_settings(bool dry_run);

// A decimal number setting: the value of `text` when it is a finite decimal
// number, else `fallback`.
[[nodiscard]] double decimal_setting(const std::optional<std::string>& text, double fallback);

// The hook time limit: `text` when it is a non-empty string of ASCII digits
// that fits 64 bits, else 30.
[[nodiscard]] std::uint64_t hook_timeout_setting(const std::optional<std::string>& text);

// What the watcher uses from its surroundings; tests replace parts of it.
struct RoomsWatchServices {
  // Calls one service tool: name, JSON arguments, time limit in seconds.
  std::function<mcp::McpResult<std::string>(std::string_view, std::string_view, std::uint64_t)> call_tool;
  // Pauses after a failed wait.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Writes text to standard output (flushed) and to standard error.
  std::function<void(std::string_view)> write_out;
  std::function<void(std::string_view)> write_err;
  // The per-workspace state directory that holds the cursor files.
  std::string workspace_state_dir;
  RoomsWatchSettings settings;
};

// The real services: `resolve_mcp_connection` with refresh allowed, a sleep,
// the process's standard streams and `current_workspace_state_dir`.
[[nodiscard]] RoomsWatchServices default_rooms_watch_services(bool dry_run);

// Whether `id` has the identifier form: 1 to 128 ASCII letters, digits, "-", "." or "_".
[[nodiscard]] bool is_room_id_form(std::string_view id);

// `rooms/watch/<room>.cursor` under `workspace_state_dir`.
[[nodiscard]] std::string room_watch_cursor_path(const std::string& workspace_state_dir, std::string_view room_id);

// The cursor in `path` with every CR and LF removed; empty when it cannot be read.
[[nodiscard]] std::string read_room_cursor(const std::string& path);

// The wait arguments: {"room_id": .., "timeout_s": T with one decimal[, "after_event_id": ..]}.
[[nodiscard]] std::string wait_arguments(std::string_view room_id, double timeout_s, std::string_view cursor);

// The time limit of a wait call: the larger of 60 and the whole seconds of max(T, 0) plus 20.
[[nodiscard]] std::uint64_t wait_call_limit(double timeout_s);

// The request references that answers and task results in `events` settle.
[[nodiscard]] std::set<std::string> answered_references(const json::Array& events);

// The views of the events that still need the viewer: open questions and
// delegated tasks addressed to it that no reference in `answered` settles,
// each event id once.
[[nodiscard]] std::vector<RoomEventView> pending_viewer_events(const json::Array& events,
                                                               const std::set<std::string>& answered);

// The JSON event line of `view`, without the newline.
[[nodiscard]] std::string event_json_line(const RoomEventView& view);

// `sh -c <command>` with the hook variables of `view` added to our environment.
[[nodiscard]] ProcessSpec run_on_event_hook(std::string_view command, const RoomEventView& view);

// Runs the hook of `view` to its end within `hook_timeout_s` seconds (0: no
// limit), in its own process group, and returns its status: the exit code,
// 128 plus the signal number, 124 for a time-out, 1 when it cannot start.
[[nodiscard]] int run_hook(std::string_view command, const RoomEventView& view, std::uint64_t hook_timeout_s);

// The fatal message when `error` carries a `wrong_environment` credential
// failure; nothing otherwise (re-arm, or give up with --once).
[[nodiscard]] std::optional<std::string> watch_call_failure(const mcp::McpError& error, bool once);

// One round on `room_id`.
[[nodiscard]] WatchRoundResult rooms_watch_loop(std::string_view room_id, const RoomsWatchOptions& options,
                                                const RoomsWatchServices& services);

}  // namespace qm::rooms
