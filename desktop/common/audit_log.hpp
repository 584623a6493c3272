// The tray's audit log of wake events: `tray.log` under
// `<state>/logs/<environment>/`, one cleaned line per event, rotated through
// `tray.log.1` to `tray.log.3` before it would pass 1 MiB, and each event
// echoed on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/agents/wake_runs.hpp"

namespace qm::tray {

// The ways opening a room's workspace in a desktop application fails.
enum class WorkspaceOpenError : std::uint8_t {
  WorkspaceUnavailable,
  UnsupportedPlatform,
  LauncherUnavailable,
  LaunchFailed
};
// Where the folder of a room's workspace came from.
enum class WorkspaceFolderSource : std::uint8_t {
  machine_local_binding,
  pointer_matched_checkout,
  registry_working_directory,
  no_folder,
  home_directory
};

// One audit event: its kind and, for four kinds, the payload.
struct TrayAuditKind {
  enum class Kind : std::uint8_t {
    TrayReady,
    RuntimeRegistrationFailed,
    ForkLedgerWriteFailed,
    ResumeFailed,
    SettleWaiting,
    SettleFailed,
    SettleCompleted,
    AuditWriteFailed,
    AuditWritten,
    CursorWriteFailed,
    CursorPruneFailed,
    CursorRebasedAfterReadFailure,
    RecruitDetected,
    TargetDetected,
    OtherOwnerSkipped,
    OtherMachineSkipped,
    CandidateDetected,
    OwnerMismatch,
    RoomWorkspaceOpenFailed,
  };
  struct WorkspaceOpen {
    WorkspaceOpenError error = WorkspaceOpenError::WorkspaceUnavailable;
    WorkspaceFolderSource source = WorkspaceFolderSource::no_folder;
  };

  Kind kind = Kind::TrayReady;
  // The exit code, the I/O error kind's name of a failed save, the outcome or
  // the workspace failure.
  std::variant<std::monostate, int, std::string, WakeRunOutcome, WorkspaceOpen> payload;

  [[nodiscard]] static TrayAuditKind of(Kind kind) { return {kind, std::monostate{}}; }
  // `kind_name` is the I/O error kind ("NotFound", ...; see io_error_kind_name).
  [[nodiscard]] static TrayAuditKind runtime_registration_failed(std::string_view kind_name) {
    return {Kind::RuntimeRegistrationFailed, std::string(kind_name)};
  }
  [[nodiscard]] static TrayAuditKind settle_waiting(std::int32_t exit_code) {
    return {Kind::SettleWaiting, static_cast<int>(exit_code)};
  }
  [[nodiscard]] static TrayAuditKind audit_written(WakeRunOutcome outcome) { return {Kind::AuditWritten, outcome}; }
  [[nodiscard]] static TrayAuditKind room_workspace_open_failed(WorkspaceOpenError error,
                                                                WorkspaceFolderSource source) {
    return {Kind::RoomWorkspaceOpenFailed, WorkspaceOpen{error, source}};
  }
};

// The message text of `event` ("TrayReady", "SettleWaiting exit_code=-1", ...).
[[nodiscard]] std::string tray_audit_message(const TrayAuditKind& event);

// Redacts `text`, turns control characters into spaces, collapses white
// space to single spaces and keeps the longest whole-character start of at
// most `limit` bytes.
[[nodiscard]] std::string sanitize_log_field(std::string_view text, std::size_t limit);

// The clock of the log lines (whole seconds since the epoch); tests replace it.
using AuditClock = std::function<std::int64_t()>;

// Echoes `event` on standard error and, with a state directory, appends its
// line to the log. Never fails: a write that does not happen says so once on
// standard error and the event is lost.
void append_tray_log(const std::optional<std::string>& state_dir, const TrayAuditKind& event);
void append_tray_log(const std::optional<std::string>& state_dir, const TrayAuditKind& event, const AuditClock& clock);
// The one writer behind both: echoes and appends the line of an event whose
// message is `message` (wake activation's own events come in this way).
void append_tray_log_message(const std::optional<std::string>& state_dir, std::string_view message,
                             const AuditClock& clock);

// The log's size limit: an append that would pass it rotates first.
inline constexpr std::uint64_t kTrayLogLimit = 1'048'576;

}  // namespace qm::tray
