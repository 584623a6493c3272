// The wake activation tick and the settling of launches.
#include "desktop/wake/settling.hpp"

#include <algorithm>

#include "core/agents/runtime_launch.hpp"
#include "core/base/fs/paths.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/recording.hpp"

namespace qm::tray::wake {

namespace {

// Moves background wake launches forward one tick at a time. The tick reads the fork and
// live-session ledgers, takes the activation lock, adopts forked sessions, and turns the markers'
// turn counts into running and completed records. It then polls the child processes: a launch that
// has exited, cannot be polled or has idled past its timeout leaves `live_launches` and is
// finished, relaunched or parked in `pending_settlements`. Refreshing has to come before settling,
// because settling judges a launch by the completion flags that refreshing sets. The run ledger is
// written once at the end, if something changed.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Both session and runtime must match. The pointer refers into `markers` and is null when there is
// no match.
const LiveSessionMarker* find_marker(const std::vector<LiveSessionMarker>& markers, const std::string& session,
                                     const std::string& runtime) {
  const auto it = std::find_if(markers.begin(), markers.end(), [&](const LiveSessionMarker& m) {
    return m.session_id == session && m.runtime_label == runtime;
  });
  return it == markers.end() ? nullptr : &*it;
}

// Queued runs pass their own candidate, but the participant is always the launch's.
void receipt_for(const WakeRuntimeContext& context, const LiveWakeLaunch& launch, const WakeCandidate& candidate,
                 std::string_view detail) {
  send_receipt(context, candidate, launch.participant, "undelivered", detail);
}

// Receipts for the launch's open runs: the launch alone when it is not
// tracked, else the launch unless completed and each queued run not completed.
void receipts_for_open_runs(const WakeRuntimeContext& context, const LiveWakeLaunch& launch, std::string_view detail) {
  if (!launch.turn_tracked) {
    receipt_for(context, launch, launch.candidate, detail);
    return;
  }
  if (!launch.completed_seen) receipt_for(context, launch, launch.candidate, detail);
  for (const auto& queued : launch.queued_runs) {
    if (!queued.completed_seen) receipt_for(context, launch, queued.candidate, detail);
  }
}

// True for an empty queue, so a launch without queued runs depends on its own completion alone.
bool all_queued_completed(const LiveWakeLaunch& launch) {
  return std::all_of(launch.queued_runs.begin(), launch.queued_runs.end(),
                     [](const QueuedWakeRun& q) { return q.completed_seen; });
}

// The wait after terminate collects the ended process; its result does not matter here.
void end_child(LiveWakeLaunch& launch) {
  if (!launch.child) return;
  launch.child->terminate();
  (void)launch.child->wait();
}

// Relaunches the launch's wake as a fresh start from its template; the new
// launch carries no template, so a wake falls back at most once.
void relaunch_after_resume_failure(const WakeRuntimeContext& context, WakeActivationState& state, LiveWakeLaunch launch,
                                   std::uint64_t now) {
  context.audit({WakeAuditKind::ResumeFailed, std::nullopt, std::nullopt});
  // Queued runs belonged to the failed process and are not carried into the new launch, so each
  // open one is closed as failed here. Completed ones already have their record.
  for (const auto& queued : launch.queued_runs) {
    if (queued.completed_seen) continue;
    receipt_for(context, launch, queued.candidate, "nonzero_exit");
    record_wake_run_finished(context, state, queued.candidate, queued.trigger,
                             WakeRunOutcome::failed(WakeFailureReason::nonzero_exit), queued.started_at, now);
  }
  WakeForkLaunch fresh;
  // The template must be set; settle_wake_run checks that before it calls this function.
  fresh.command = split_launch_template(*launch.launch_template).value_or(std::vector<std::string>{});
  fresh.working_directory = launch.working_directory;
  fresh.participant = launch.participant;
  fresh.onboarding_note = launch.onboarding_note;
  fresh.child_timeout = launch.timeout;
  fresh.trigger = launch.trigger;
  (void)launch_wake_fork(context, state, launch.candidate, std::move(fresh), now);
}

}  // namespace

bool refresh_running_wake_runs(const WakeRuntimeContext& context, WakeActivationState& state,
                               const std::vector<LiveSessionMarker>& markers, std::uint64_t now) {
  bool changed = false;
  for (auto& [key, launch] : state.live_launches) {
    // Launches that cannot be matched to a marker get no turn updates and are settled by exit or
    // timeout.
    if (!launch.turn_tracked || !launch.agent_session || markers.empty()) continue;
    const LiveSessionMarker* marker = find_marker(markers, *launch.agent_session, launch.candidate.target_runtime);
    if (marker == nullptr) continue;
    // Activity in the session postpones the idle timeout and never moves it back. With activity at
    // 1000, a marker used at 1300 and a timeout of 600, the launch expires at 1900 instead of
    // 1600.
    launch.last_activity_at = std::max(launch.last_activity_at, marker->last_used_at);
    // With a baseline of 4, the run is running once 4 turns are submitted and completed once 4 are
    // completed. Both can happen in one tick, and running is then recorded first.
    if (!launch.running_reported && marker->submitted_turns >= launch.turn_baseline) {
      record_wake_run(state, launch.candidate, launch.trigger, WakeRunOutcome::of(WakeRunState::running),
                      keep_deferral(state, launch.candidate, {launch.started_at, std::nullopt}));
      send_receipt(context, launch.candidate, launch.participant, "running");
      launch.running_reported = true;
      changed = true;
    }
    if (!launch.completed_seen && marker->completed_turns >= launch.turn_baseline) {
      record_wake_run(state, launch.candidate, launch.trigger, WakeRunOutcome::of(WakeRunState::completed),
                      keep_deferral(state, launch.candidate, {launch.started_at, now}));
      confirm_wake_run_room_outcome(state, launch.candidate, launch.room_outcome_seen);
      // Keeps later ticks from recording the completion again. The launch stays in the map, since
      // its process may still be working on queued runs.
      launch.completed_seen = true;
      mark_wake_forks_superseded(context, launch, now);
      changed = true;
    }
    // Queued runs share the launch's session and marker but have their own baselines: with a
    // launch at 4 and a queued run at 5, 4 completed turns finish only the launch.
    for (auto& queued : launch.queued_runs) {
      if (!queued.running_reported && marker->submitted_turns >= queued.turn_baseline) {
        record_wake_run(state, queued.candidate, queued.trigger, WakeRunOutcome::of(WakeRunState::running),
                        keep_deferral(state, queued.candidate, {queued.started_at, std::nullopt}));
        send_receipt(context, queued.candidate, launch.participant, "running");
        queued.running_reported = true;
        changed = true;
      }
      if (!queued.completed_seen && marker->completed_turns >= queued.turn_baseline) {
        record_wake_run(state, queued.candidate, queued.trigger, WakeRunOutcome::of(WakeRunState::completed),
                        keep_deferral(state, queued.candidate, {queued.started_at, now}));
        confirm_wake_run_room_outcome(state, queued.candidate, launch.room_outcome_seen);
        queued.completed_seen = true;
        changed = true;
      }
    }
  }
  return changed;
}

bool settle_wake_run(const WakeRuntimeContext& context, WakeActivationState& state, std::uint64_t now) {
  bool changed = false;
  // The keys are copied because the loop erases entries and hands the state to relaunches, which
  // would make iterating over the map itself unsafe.
  std::vector<WakeLaunchKey> keys;
  keys.reserve(state.live_launches.size());
  for (const auto& [key, launch] : state.live_launches) keys.push_back(key);
  const auto completed = WakeRunOutcome::of(WakeRunState::completed);
  const auto timed_out = WakeRunOutcome::of(WakeRunState::timed_out);
  for (const auto& key : keys) {
    auto it = state.live_launches.find(key);
    if (it == state.live_launches.end()) continue;
    LiveWakeLaunch& current = it->second;
    // Three results are possible: an error, an empty value while the process runs, or its exit
    // code. A launch without a child takes the error path.
    std::expected<std::optional<int>, std::string> polled =
        current.child ? current.child->try_wait()
                      : std::expected<std::optional<int>, std::string>(std::unexpected("no child"));
    if (!polled) {
      // `current` refers to the map entry, so it must not be used after the erase.
      LiveWakeLaunch launch = std::move(current);
      state.live_launches.erase(it);
      end_child(launch);
      receipts_for_open_runs(context, launch, "wait_failed");
      finish_wake_launch_noting_onboarding(context, state, std::move(launch),
                                           WakeRunOutcome::failed(WakeFailureReason::wait_failed), now);
      changed = true;
      continue;
    }
    if (!polled->has_value()) {
      // Measures idle time rather than total run time; a launch is ended as soon as the idle time
      // equals the timeout.
      if (elapsed(now, current.last_activity_at) < current.timeout) continue;
      LiveWakeLaunch launch = std::move(current);
      state.live_launches.erase(it);
      end_child(launch);
      // Running out of time is not always a failure. An outcome seen in the room, or completion of
      // the launch and its whole queue, still counts as completed; a single open run makes it a
      // timeout.
      if (launch.room_outcome_seen) {
        mark_wake_forks_superseded(context, launch, now);
        finish_wake_launch_noting_onboarding(context, state, std::move(launch), completed, now);
      } else if (!launch.turn_tracked) {
        receipt_for(context, launch, launch.candidate, "timed_out");
        finish_wake_launch_noting_onboarding(context, state, std::move(launch), timed_out, now);
      } else if (!launch.completed_seen || !all_queued_completed(launch)) {
        receipts_for_open_runs(context, launch, "timed_out");
        finish_wake_launch_noting_onboarding(context, state, std::move(launch), timed_out, now);
      } else {
        mark_wake_forks_superseded(context, launch, now);
        finish_wake_launch_noting_onboarding(context, state, std::move(launch), completed, now);
      }
      changed = true;
      continue;
    }
    const int exit_code = **polled;
    LiveWakeLaunch launch = std::move(current);
    state.live_launches.erase(it);
    changed = true;
    // A quick nonzero exit with no result is taken as a failed resume. A launch without a template
    // cannot be relaunched and goes on to the checks below.
    if (exit_code != 0 && !launch.completed_seen && !launch.room_outcome_seen &&
        elapsed(now, launch.started_at) < kEarlyResumeFailureSeconds && launch.launch_template) {
      relaunch_after_resume_failure(context, state, std::move(launch), now);
      continue;
    }
    // Results outrank the exit code: a nonzero exit after all turns completed is still completed,
    // while exit code 0 without confirmation is not.
    if (launch.room_outcome_seen || (launch.turn_tracked && launch.completed_seen && all_queued_completed(launch))) {
      mark_wake_forks_superseded(context, launch, now);
      finish_wake_launch_noting_onboarding(context, state, std::move(launch), completed, now);
      continue;
    }
    const WakeFailureReason reason =
        exit_code == 0 ? WakeFailureReason::turn_unconfirmed : WakeFailureReason::nonzero_exit;
    const std::string detail = exit_code == 0 ? "turn_unconfirmed" : "nonzero_exit";
    // Without a room, no room outcome can be expected, so the run fails now instead of being
    // parked.
    if (launch.candidate.room_id.empty()) {
      for (const auto& queued : launch.queued_runs) {
        if (!queued.completed_seen) receipt_for(context, launch, queued.candidate, detail);
      }
      finish_wake_launch_noting_onboarding(context, state, std::move(launch), WakeRunOutcome::failed(reason), now);
      continue;
    }
    context.audit({WakeAuditKind::SettleWaiting, std::nullopt, exit_code});
    state.pending_settlements.push_back({std::move(launch), detail, now, reason});
  }
  // The list is emptied and refilled with the entries that still have to wait. One parked in this
  // tick has waited 0 s, so it is kept for a later tick.
  auto pending = std::move(state.pending_settlements);
  state.pending_settlements.clear();
  for (auto& settlement : pending) {
    if (elapsed(now, settlement.since) <= kSettleHoldSeconds) {
      state.pending_settlements.push_back(std::move(settlement));
      continue;
    }
    receipts_for_open_runs(context, settlement.launch, settlement.detail);
    context.audit({WakeAuditKind::SettleFailed, std::nullopt, std::nullopt});
    finish_wake_launch_noting_onboarding(context, state, std::move(settlement.launch),
                                         WakeRunOutcome::failed(settlement.reason), now);
    changed = true;
  }
  return changed;
}

void tick_wake_activation(const WakeRuntimeContext& context) {
  if (!context.state_dir || !context.activation) return;
  // A missing flag means not suspended. The check is repeated once the lock is held, because
  // suspension may begin while the tick reads files or waits.
  const auto is_suspended = [&] { return context.suspended && context.suspended->load(); };
  if (is_suspended()) return;
  const std::uint64_t now = context.now();
  const std::vector<WakeForkRecord> forks = context.fork_ledger_path
                                                ? load_wake_fork_ledger(*context.fork_ledger_path).records
                                                : std::vector<WakeForkRecord>{};
  // Both ledgers are read before locking, so file access does not hold up other users of the
  // activation state.
  const LiveSessionLedger live = load_live_session_ledger(join_path(*context.state_dir, kLiveSessionsFileName));
  auto state = context.activation->lock();
  if (!state || is_suspended()) return;
  // Refreshing skips launches without an agent session, so forked sessions are adopted first.
  adopt_forked_sessions(**state, forks);
  bool changed = refresh_running_wake_runs(context, **state, live.markers, now);
  // The call stands left of `||` on purpose: the other way round, a change found while refreshing
  // would skip settling.
  changed = settle_wake_run(context, **state, now) || changed;
  if (changed) (void)write_wake_run_ledger(**state, context);
}

}  // namespace qm::tray::wake
