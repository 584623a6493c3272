// The wake activation state, its lock and the adoption of forked sessions.
#include "desktop/wake/wake_state.hpp"

#include <cstdint>
#include <exception>

#include "core/base/fs/paths.hpp"
#include "core/state/environment_profiles.hpp"

namespace qm::tray::wake {

WakeLaunchKey launch_key(const WakeCandidate& candidate) {
  return {candidate.workspace_id, candidate.room_id, candidate.target_runtime};
}

bool same_run(const WakeCandidate& a, const WakeCandidate& b) {
  return a.workspace_id == b.workspace_id && a.room_id == b.room_id && a.event_id == b.event_id &&
         a.target_runtime == b.target_runtime;
}

WakeNotice make_notice(const WakeCandidate& candidate, WakeNoticeKind kind) {
  return {candidate.workspace_id,   candidate.room_id,     candidate.event_type,
          candidate.target_runtime, candidate.cross_owner, kind};
}

WakeActivationCell::Guard::Guard(WakeActivationCell& cell)
    : m_lock(cell.m_mutex), m_cell(&cell), m_state(&cell.m_state), m_exceptions(std::uncaught_exceptions()) {}

WakeActivationCell::Guard::~Guard() {
  // A holder unwinding past the guard may have left the state half changed.
  if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_cell->m_poisoned = true;
}

std::optional<WakeActivationCell::Guard> WakeActivationCell::lock() {
  Guard guard(*this);
  if (m_poisoned) return std::nullopt;
  return std::optional<Guard>(std::move(guard));
}

std::string wake_audit_message(const WakeAuditEvent& event) {
  switch (event.kind) {
    case WakeAuditKind::AuditWritten: {
      std::string text = "AuditWritten";
      if (event.outcome) {
        const json::Object object = wake_run_outcome_json(*event.outcome);
        const json::Value* state = object.find("state");
        const json::Value* reason = object.find("reason");
        text += " outcome=";
        text += state != nullptr && state->is_string() ? state->as_string() : "unknown";
        text += " reason=";
        text += reason != nullptr && reason->is_string() ? reason->as_string() : "none";
      }
      return text;
    }
    case WakeAuditKind::AuditWriteFailed:
      return "AuditWriteFailed";
    case WakeAuditKind::AuditReadFailed:
      return "AuditReadFailed";
    case WakeAuditKind::ForkLedgerWriteFailed:
      return "ForkLedgerWriteFailed";
    case WakeAuditKind::CursorPruneFailed:
      return "CursorPruneFailed";
    case WakeAuditKind::RecruitDetected:
      return "RecruitDetected";
    case WakeAuditKind::TargetDetected:
      return "TargetDetected";
    case WakeAuditKind::OwnerMismatch:
      return "OwnerMismatch";
    case WakeAuditKind::CursorRebasedAfterReadFailure:
      return "CursorRebasedAfterReadFailure";
    case WakeAuditKind::CursorWriteFailed:
      return "CursorWriteFailed";
    case WakeAuditKind::ResumeFailed:
      return "ResumeFailed";
    case WakeAuditKind::SettleWaiting:
      return event.exit_code ? "SettleWaiting exit_code=" + std::to_string(*event.exit_code) : "SettleWaiting";
    case WakeAuditKind::SettleFailed:
      return "SettleFailed";
    case WakeAuditKind::OtherOwnerSkipped:
      return "OtherOwnerSkipped";
    case WakeAuditKind::OtherMachineSkipped:
      return "OtherMachineSkipped";
    case WakeAuditKind::CandidateDetected:
      return "CandidateDetected";
  }
  return "Unknown";
}

void send_receipt(const WakeRuntimeContext& context, const WakeCandidate& candidate,
                  const std::optional<std::string>& participant, std::string_view state,
                  std::optional<std::string_view> detail) {
  if (candidate.room_id.empty()) return;
  WakeReceipt receipt{candidate.room_id,  std::nullopt,       candidate.target_runtime,
                      candidate.event_id, std::string(state), std::nullopt};
  if (participant && !participant->empty()) receipt.participant_id = *participant;
  if (detail) receipt.detail = std::string(*detail);
  context.receipt(receipt);
}

void adopt_forked_sessions(WakeActivationState& state, const std::vector<WakeForkRecord>& forks) {
  if (forks.empty() || state.live_launches.empty()) return;
  for (auto& [key, launch] : state.live_launches) {
    if (!launch.fork_binding) continue;
    for (const auto& record : forks) {
      if (record.correlation_token && *record.correlation_token == launch.fork_binding->correlation_token &&
          record.parent_session_id == launch.fork_binding->parent_session_id &&
          record.room_id == launch.candidate.room_id && record.runtime_label == launch.candidate.target_runtime) {
        launch.agent_session = record.fork_session_id;
        launch.fork_binding.reset();
        break;
      }
    }
  }
}

WakeActivationState initial_wake_activation_state(const std::optional<std::string>& state_dir, std::uint64_t now) {
  WakeActivationState state;
  if (!state_dir) return state;
  // The ledger is written under each run's workspace id, so it is read back
  // under the manifest's id, and under its selector only when there is none.
  const WorkspaceIdentity identity = resolve_workspace_id(*state_dir);
  state.ledger_path =
      wake_runs_path(*state_dir, identity.workspace_id.empty() ? identity.workspace : identity.workspace_id);
  if (auto loaded = load_wake_run_ledger(*state.ledger_path)) state.ledger = std::move(*loaded);
  state.written = state.ledger;
  const std::uint64_t default_deadline = now > UINT64_MAX - 900 ? UINT64_MAX : now + 900;
  for (const WakeRunRecord& record : state.ledger.records) {
    const WakeRunState run = record.outcome.state;
    if (run != WakeRunState::waiting_for_user && run != WakeRunState::queued) continue;
    WakeCandidate candidate;
    candidate.workspace_id = record.workspace_id;
    candidate.room_id = record.room_id;
    candidate.event_id = record.event_id;
    candidate.event_type = record.event_type;
    candidate.target_runtime = record.target_runtime;
    candidate.target_participant_id = record.target_participant_id;
    candidate.observed_at = record.observed_at;
    candidate.ambient = record.ambient;
    candidate.join_first = record.join_first;
    const WakeLaunchKey key = launch_key(candidate);
    if (run == WakeRunState::waiting_for_user) {
      state.pending_approvals[key].push_back(std::move(candidate));
    } else {
      state.deferred_wakes[key].push_back(
          DeferredWake{std::move(candidate), record.deferral_deadline.value_or(default_deadline), record.trigger});
    }
  }
  return state;
}

}  // namespace qm::tray::wake
