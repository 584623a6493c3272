// The wake run ledger `wake-runs.json` in a workspace's state directory: the
// audit of every wake run that wake activation considered, with its trigger
// and outcome. Loading is strict and reports one of four errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

namespace qm {

enum class WakeTrigger : std::uint8_t { detected, auto_wake, user_action };
enum class BindingFallbackReason : std::uint8_t { process_gone, session_unknown, stale_binding };
enum class WakeRunState : std::uint8_t {
  waiting_for_user,
  skipped,
  queued,
  sent,
  running,
  completed,
  timed_out,
  failed,
  owner_dropped,
  yielded,
};
enum class WakeWaitReason : std::uint8_t { policy_ask, rolling_window_limit, consecutive_auto_limit };
enum class WakeSkipReason : std::uint8_t {
  policy_off,
  runtime_not_registered,
  runtime_disabled,
  launch_spec_missing,
  concurrent_run,
  pending_user_action,
  other_machine,
  fresh_launch_requires_registry_entry,
  fresh_launch_registry_entry_in_other_state_dir,
  session_open_elsewhere,
};
enum class WakeFailureReason : std::uint8_t {
  invalid_command,
  launch_program_missing,
  spawn_failed,
  nonzero_exit,
  wait_failed,
  turn_unconfirmed,
  deferral_expired,
};

}  // namespace qm

template <>
struct qm::record::EnumNames<qm::WakeTrigger> {
  static constexpr std::array<std::string_view, 3> names{"detected", "auto", "user_action"};
};
template <>
struct qm::record::EnumNames<qm::BindingFallbackReason> {
  static constexpr std::array<std::string_view, 3> names{"process_gone", "session_unknown", "stale_binding"};
};
template <>
struct qm::record::EnumNames<qm::WakeRunState> {
  static constexpr std::array<std::string_view, 10> names{"waiting_for_user", "skipped",   "queued",    "sent",
                                                          "running",          "completed", "timed_out", "failed",
                                                          "owner_dropped",    "yielded"};
};
template <>
struct qm::record::EnumNames<qm::WakeWaitReason> {
  static constexpr std::array<std::string_view, 3> names{"policy_ask", "rolling_window_limit",
                                                         "consecutive_auto_limit"};
};
template <>
struct qm::record::EnumNames<qm::WakeSkipReason> {
  static constexpr std::array<std::string_view, 10> names{"policy_off",
                                                          "runtime_not_registered",
                                                          "runtime_disabled",
                                                          "launch_spec_missing",
                                                          "concurrent_run",
                                                          "pending_user_action",
                                                          "other_machine",
                                                          "fresh_launch_requires_registry_entry",
                                                          "fresh_launch_registry_entry_in_other_state_dir",
                                                          "session_open_elsewhere"};
};
template <>
struct qm::record::EnumNames<qm::WakeFailureReason> {
  static constexpr std::array<std::string_view, 7> names{
      "invalid_command", "launch_program_missing", "spawn_failed",    "nonzero_exit",
      "wait_failed",     "turn_unconfirmed",       "deferral_expired"};
};

namespace qm {

// A run's state and, for waiting, skipped and failed runs, its reason. Build
// it with the factories so that a reason goes with its state.
struct WakeRunOutcome {
  WakeRunState state = WakeRunState::queued;
  std::optional<WakeWaitReason> wait_reason;
  std::optional<WakeSkipReason> skip_reason;
  std::optional<WakeFailureReason> failure_reason;

  [[nodiscard]] static WakeRunOutcome waiting_for_user(WakeWaitReason reason);
  [[nodiscard]] static WakeRunOutcome skipped(WakeSkipReason reason);
  [[nodiscard]] static WakeRunOutcome failed(WakeFailureReason reason);
  // One of the states that carry no reason.
  [[nodiscard]] static WakeRunOutcome of(WakeRunState state);
  friend bool operator==(const WakeRunOutcome&, const WakeRunOutcome&) = default;
};

}  // namespace qm

template <>
struct qm::record::Codec<qm::WakeRunOutcome> {
  static bool read(const json::Value& v, const json::Span* s, qm::WakeRunOutcome& out, ReadContext& ctx);
  static json::Value write(const qm::WakeRunOutcome& value);
};

namespace qm {

// One wake run, identified by (`workspace_id`, `room_id`, `event_id`, `target_runtime`).
struct WakeRunRecord {
  std::string workspace_id;
  std::string room_id;
  std::string event_id;
  std::string event_type;
  std::string target_runtime;
  std::string target_participant_id;
  bool ambient = false;
  std::uint64_t observed_at = 0;
  WakeTrigger trigger = WakeTrigger::detected;
  WakeRunOutcome outcome;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::uint32_t deferral_attempts = 0;
  std::optional<std::uint64_t> deferral_deadline;
  bool join_first = false;
  std::optional<std::string> divergent_state_dir;
  std::optional<BindingFallbackReason> binding_fallback_reason;
  bool room_outcome_confirmed = false;

  static const record::Table<WakeRunRecord>& table();
  friend bool operator==(const WakeRunRecord&, const WakeRunRecord&) = default;
};

struct WakeRunLedger {
  std::uint32_t schema = 1;
  std::vector<WakeRunRecord> records;

  static const record::Table<WakeRunLedger>& table();
  friend bool operator==(const WakeRunLedger&, const WakeRunLedger&) = default;
};

inline constexpr std::string_view kWakeRunsFileName = "wake-runs.json";
inline constexpr std::size_t kWakeRunCap = 256;
// The size cap of the wake run ledger file.
inline constexpr std::size_t kWakeRunsMaxBytes = std::size_t{16} << 20;

// Why the wake run ledger could not be loaded.
struct WakeAuditError {
  enum class Kind : std::uint8_t { Missing, Unreadable, InvalidJson, UnsupportedSchema };
  Kind kind = Kind::Missing;
  std::uint32_t schema = 0;  // the schema read, for UnsupportedSchema
  // The display text, without a final full stop.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const WakeAuditError&, const WakeAuditError&) = default;
};

// The ledger path of `workspace` under `state_dir`. When that is the active
// workspace's directory and only the older `state_dir`/wake-runs.json exists,
// that file is moved there first (never over an existing ledger).
[[nodiscard]] std::string wake_runs_path(std::string_view state_dir, std::string_view workspace);

// Loads the ledger at `path` strictly; past 256 records the last 256 stay.
[[nodiscard]] std::expected<WakeRunLedger, WakeAuditError> load_wake_run_ledger(const std::string& path);

// Writes `ledger` to `path` by the ledger file convention.
[[nodiscard]] IoResult<void> save_wake_run_ledger(const std::string& path, const WakeRunLedger& ledger);

// Replaces the record of `record`'s run (it moves to the end) or appends it;
// the first records are dropped past 256.
void record_wake_run(WakeRunLedger& ledger, WakeRunRecord record);

// The JSON object of `outcome`: `state`, and `reason` for the states that carry one.
[[nodiscard]] json::Object wake_run_outcome_json(const WakeRunOutcome& outcome);

// The JSON object of `record`, as the file and `agent wake runs --json` hold it.
[[nodiscard]] json::Object wake_run_record_json(const WakeRunRecord& record);

}  // namespace qm
