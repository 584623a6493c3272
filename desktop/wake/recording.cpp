// Recording wake outcomes and ending live launches.
#include "desktop/wake/recording.hpp"

#include <algorithm>

#include "desktop/wake/ledgers.hpp"

namespace qm::tray::wake {

namespace {

// A failed state without a reason counts as no harness failure. The switch has no default label,
// so a compiler's switch warning can point out a newly added reason; until it is listed, the last
// return treats it as no harness failure.
bool is_harness_failure(const WakeRunOutcome& outcome) {
  if (outcome.state != WakeRunState::failed || !outcome.failure_reason) return false;
  switch (*outcome.failure_reason) {
    case WakeFailureReason::invalid_command:
    case WakeFailureReason::spawn_failed:
    case WakeFailureReason::nonzero_exit:
    case WakeFailureReason::wait_failed:
    case WakeFailureReason::turn_unconfirmed:
      return true;
    case WakeFailureReason::launch_program_missing:
    case WakeFailureReason::deferral_expired:
      return false;
  }
  return false;
}

// These four fields are the identity of a run. Event type, trigger and target participant are not
// compared, so one event aimed at two runtimes has two records, while a second attempt at the same
// runtime finds the first one's record.
bool record_is(const WakeRunRecord& r, const WakeCandidate& c) {
  return r.workspace_id == c.workspace_id && r.room_id == c.room_id && r.event_id == c.event_id &&
         r.target_runtime == c.target_runtime;
}

}  // namespace

const WakeRunRecord* find_run_record(const WakeActivationState& state, const WakeCandidate& candidate) {
  const auto& records = state.ledger.records;
  // Searches from the back, so the latest matching entry wins. The result points into the ledger's
  // own list; look it up again after the ledger has changed rather than keeping it.
  const auto it =
      std::find_if(records.rbegin(), records.rend(), [&](const WakeRunRecord& r) { return record_is(r, candidate); });
  return it == records.rend() ? nullptr : &*it;
}

WakeRunRecord* find_run_record(WakeActivationState& state, const WakeCandidate& candidate) {
  // Without as_const this call would pick this same overload and recurse forever. Casting const
  // away is allowed because the state came in as non-const.
  return const_cast<WakeRunRecord*>(find_run_record(std::as_const(state), candidate));
}

RunTimes keep_deferral(const WakeActivationState& state, const WakeCandidate& candidate, RunTimes times) {
  const WakeRunRecord* existing = find_run_record(state, candidate);
  // Whatever deferral values the caller put in are overwritten, with 0 and none when the run has
  // no record yet.
  times.deferral_attempts = existing != nullptr ? existing->deferral_attempts : 0;
  times.deferral_deadline = existing != nullptr ? existing->deferral_deadline : std::nullopt;
  return times;
}

void record_wake_run(WakeActivationState& state, const WakeCandidate& candidate, WakeTrigger trigger,
                     const WakeRunOutcome& outcome, const RunTimes& times) {
  WakeRunRecord record;
  record.workspace_id = candidate.workspace_id;
  record.room_id = candidate.room_id;
  record.event_id = candidate.event_id;
  record.event_type = candidate.event_type;
  record.target_runtime = candidate.target_runtime;
  record.target_participant_id = candidate.target_participant_id;
  record.ambient = candidate.ambient;
  record.observed_at = candidate.observed_at;
  record.join_first = candidate.join_first;
  record.trigger = trigger;
  record.outcome = outcome;
  record.started_at = times.started_at;
  record.finished_at = times.finished_at;
  // Deferral fields come from the times alone, not from an existing record. With 2 attempts on
  // record, passing default times stores 0; callers that want to keep the 2 go through
  // keep_deferral first.
  record.deferral_attempts = times.deferral_attempts;
  record.deferral_deadline = times.deferral_deadline;
  // The first record of the identity in list order; there is at most one.
  const auto& records = state.ledger.records;
  const auto it =
      std::find_if(records.begin(), records.end(), [&](const WakeRunRecord& r) { return record_is(r, candidate); });
  // Must happen before the upsert: the fresh record starts without these three fields, and a
  // repeated recording would otherwise lose what was learned about the run earlier.
  if (it != records.end()) {
    record.divergent_state_dir = it->divergent_state_dir;
    record.binding_fallback_reason = it->binding_fallback_reason;
    record.room_outcome_confirmed = it->room_outcome_confirmed;
  }
  // The qualified name selects the ledger's function in the outer namespace, not the one being
  // defined here.
  qm::record_wake_run(state.ledger, std::move(record));
}

void record_wake_run_finished(const WakeRuntimeContext& context, WakeActivationState& state,
                              const WakeCandidate& candidate, WakeTrigger trigger, const WakeRunOutcome& outcome,
                              std::uint64_t started_at, std::uint64_t finished_at) {
  if (is_harness_failure(outcome)) context.harness_failed();
  // The braces set the two times only; keep_deferral then fills in the other two fields.
  record_wake_run(state, candidate, trigger, outcome, keep_deferral(state, candidate, {started_at, finished_at}));
}

void confirm_wake_run_room_outcome(WakeActivationState& state, const WakeCandidate& candidate, bool expected) {
  if (!expected) return;
  // The flag is only ever raised here. A run without a record is skipped silently, so the run has
  // to be recorded first.
  if (WakeRunRecord* record = find_run_record(state, candidate)) record->room_outcome_confirmed = true;
}

void set_wake_run_binding_fallback(WakeActivationState& state, const WakeCandidate& candidate,
                                   std::optional<BindingFallbackReason> reason) {
  if (!reason) return;
  if (WakeRunRecord* record = find_run_record(state, candidate)) record->binding_fallback_reason = reason;
}

void finish_wake_launch(const WakeRuntimeContext& context, WakeActivationState& state, LiveWakeLaunch launch,
                        const WakeRunOutcome& outcome, std::uint64_t now) {
  // Both flags are needed to skip the launch's own run: an untracked launch is recorded here even
  // if a completion was seen.
  if (!(launch.turn_tracked && launch.completed_seen)) {
    record_wake_run_finished(context, state, launch.candidate, launch.trigger, outcome, launch.started_at, now);
  }
  for (const auto& queued : launch.queued_runs) {
    if (queued.completed_seen) continue;
    // Queued runs share the launch's outcome and end time but keep their own trigger and start.
    // Each recorded run reports a harness failure separately: a launch ending in nonzero_exit with
    // two open queued runs calls harness_failed three times.
    record_wake_run_finished(context, state, queued.candidate, queued.trigger, outcome, queued.started_at, now);
  }
  // Confirmations come last because a run recorded for the first time has no record before the
  // steps above. They also cover the runs skipped there as completed.
  confirm_wake_run_room_outcome(state, launch.candidate, launch.room_outcome_seen);
  for (const auto& queued : launch.queued_runs) {
    confirm_wake_run_room_outcome(state, queued.candidate, launch.room_outcome_seen);
  }
}

void finish_wake_launch_noting_onboarding(const WakeRuntimeContext& context, WakeActivationState& state,
                                          LiveWakeLaunch launch, const WakeRunOutcome& outcome, std::uint64_t now) {
  if (launch.candidate.event_type == "onboarding-v3-one-document" && launch.onboarding_note) {
    state.onboarding_notes.push_back(
        {launch.candidate.workspace_id, launch.candidate.event_id, std::move(*launch.onboarding_note)});
    // A moved-from optional still holds a value, so it is emptied before the launch is handed on.
    launch.onboarding_note.reset();
  }
  finish_wake_launch(context, state, std::move(launch), outcome, now);
}

void terminate_live_wakes(const WakeRuntimeContext& context, WakeActivationState& state, std::uint64_t now) {
  // The map is moved out and cleared first, so the loop works on a local copy while settling
  // changes the state.
  auto launches = std::move(state.live_launches);
  state.live_launches.clear();
  for (auto& [key, launch] : launches) {
    if (launch.child) {
      // Terminating comes before waiting; the other way round, the wait would last until the agent
      // ended by itself.
      launch.child->terminate();
      (void)launch.child->wait();
    }
    finish_wake_launch(context, state, std::move(launch), WakeRunOutcome::of(WakeRunState::owner_dropped), now);
  }
  auto pending = std::move(state.pending_settlements);
  state.pending_settlements.clear();
  for (auto& settlement : pending) {
    finish_wake_launch(context, state, std::move(settlement.launch), WakeRunOutcome::of(WakeRunState::owner_dropped),
                       now);
  }
}

void shutdown_wake_activation(const WakeRuntimeContext& context) {
  if (!context.activation) return;
  // Read once, before waiting for the lock, so every run ended here gets the same finish time.
  const std::uint64_t now = context.now();
  auto state = context.activation->lock();
  if (!state) return;
  terminate_live_wakes(context, **state, now);
  (void)write_wake_run_ledger(**state, context);
}

void suspend_wake_activation(const WakeRuntimeContext& context) {
  // Set before the lock is taken, so that no monitor turn after this one starts work.
  if (context.suspended) context.suspended->store(true);
  shutdown_wake_activation(context);
}

void resume_wake_activation(const WakeRuntimeContext& context) {
  // Only the flag is cleared. Launches ended by the suspension are not started again.
  if (context.suspended) context.suspended->store(false);
}

}  // namespace qm::tray::wake
