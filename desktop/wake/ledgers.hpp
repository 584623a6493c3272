// The tray's writes of the wake records: the wake run ledger's changed
// records into each workspace's `wake-runs.json`, the tray's upsert and
// superseding of `wake-forks.json` records, and the wake lines of the tray log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_runs.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// Whether a record with that identity exists.
[[nodiscard]] bool has_wake_run_record(const std::vector<WakeRunRecord>& records, std::string_view workspace_id,
                                       std::string_view room_id, std::string_view event_id,
                                       std::string_view target_runtime);

// Writes the records of `state.ledger` that differ from `state.written` into
// the `wake-runs.json` of their workspaces, in path order. A ledger file that
// exists but cannot be read or parsed is never replaced: its group is skipped
// and logged, and the write reports false. On success `written` becomes a
// copy of `ledger`; on any failure it stays, so the same records go again.
// False without a state directory.
[[nodiscard]] bool write_wake_run_ledger(WakeActivationState& state, const WakeRuntimeContext& context);

// The tray's upsert: renews the record of `fork_session_id` in place (token
// and `superseded_at` cleared) or appends it; past 256 records the
// superseded go first, oldest first, then the oldest in use.
void upsert_tray_wake_fork(WakeForkLedger& ledger, const std::string& fork_session_id,
                           const std::string& parent_session_id, const std::string& room_id,
                           const std::string& runtime_label, std::uint64_t created_at);

// Loads, upserts and saves `wake-forks.json` at `path` under its update lock;
// a failed save is logged as `ForkLedgerWriteFailed`.
void record_tray_wake_fork(const WakeRuntimeContext& context, const std::string& path,
                           const std::string& fork_session_id, const std::string& parent_session_id,
                           const std::string& room_id, const std::string& runtime_label, std::uint64_t now);

// Sets `superseded_at` = `now` on every record of the launch's room and
// runtime not yet superseded whose session is not the launch's. Nothing
// without a path or an agent session; the file is rewritten only when a
// record changes.
void mark_wake_forks_superseded(const WakeRuntimeContext& context, const LiveWakeLaunch& launch, std::uint64_t now);

// Appends "at=<time> component=wake <message>" to `tray.log` in
// `<state_dir>/logs/<active environment, or "default">/`; a failure prints one
// line to standard error. Nothing without a state directory.
void append_tray_log(const std::optional<std::string>& state_dir, const WakeAuditEvent& event, std::uint64_t now);

}  // namespace qm::tray::wake
