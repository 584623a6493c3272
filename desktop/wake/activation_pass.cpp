// The wake activation pass.
#include "desktop/wake/activation_pass.hpp"

#include <algorithm>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/machine_identity.hpp"
#include "desktop/wake/delivery.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/planning.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/settling.hpp"

namespace qm::tray::wake {

namespace {

// One entry of the pass's work list, which holds retried deferrals first and accepted fresh
// candidates after them. An empty `retried` marks a fresh candidate.
struct WorkItem {
  WakeCandidate candidate;
  std::optional<WakeTrigger> retried;  // the stored trigger of a retried deferral
};

bool same_key(const WakeCandidate& a, const WakeCandidate& b) { return launch_key(a) == launch_key(b); }

// Fresh candidates without a ledger record, merged by the ambient rules.
std::vector<WakeCandidate> accept_candidates(const WakeActivationState& state, std::vector<WakeCandidate> fresh) {
  std::vector<WakeCandidate> accepted;
  for (auto& candidate : fresh) {
    if (has_wake_run_record(state.ledger.records, candidate.workspace_id, candidate.room_id, candidate.event_id,
                            candidate.target_runtime)) {
      continue;
    }
    // The same run can occur twice in one batch; the first occurrence wins.
    if (std::any_of(accepted.begin(), accepted.end(), [&](const WakeCandidate& a) { return same_run(a, candidate); })) {
      continue;
    }
    // An ambient candidate gives way to a direct one already accepted under the same launch key.
    if (candidate.ambient && std::any_of(accepted.begin(), accepted.end(), [&](const WakeCandidate& a) {
          return same_key(a, candidate) && !a.ambient;
        })) {
      continue;
    }
    // A newcomer replaces any ambient candidate with its key. For different runs under one key
    // arriving as ambient A, ambient B, direct C, ambient D, B replaces A, C replaces B and D is
    // skipped, leaving C. A second direct candidate would be kept beside C.
    std::erase_if(accepted, [&](const WakeCandidate& a) { return same_key(a, candidate) && a.ambient; });
    accepted.push_back(std::move(candidate));
  }
  return accepted;
}

// Matches launches that have an agent session with the live session markers. If another living
// process now uses the session, the wake's own child is ended and the run finishes as yielded;
// otherwise the marker only moves the launch's activity time forward.
void hand_over_opened_sessions(const WakeRuntimeContext& context, WakeActivationState& state,
                               const std::vector<LiveSessionMarker>& markers, std::uint64_t now,
                               std::vector<WakeNotice>& notices) {
  // Keys are copied first because the loop erases from the map; each key is then looked up again.
  std::vector<WakeLaunchKey> keys;
  for (const auto& [key, launch] : state.live_launches) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = state.live_launches.find(key);
    if (it == state.live_launches.end() || !it->second.agent_session) continue;
    LiveWakeLaunch& launch = it->second;
    const std::optional<std::uint32_t> child_pid = launch.child ? launch.child->pid() : std::nullopt;
    const auto marker = std::find_if(markers.begin(), markers.end(), [&](const LiveSessionMarker& m) {
      return m.session_id == *launch.agent_session && m.runtime_label == launch.candidate.target_runtime;
    });
    if (marker == markers.end()) continue;
    // A takeover needs both pids known, different, and the marker's process alive. With child 410,
    // a marker for 522 counts only while 522 runs, and a marker for 410 is the wake's own child.
    if (marker->pid && child_pid && *marker->pid != *child_pid && context.process_alive(*marker->pid)) {
      // The launch is moved out before its entry is erased; `launch` refers into that entry and
      // must not be used afterwards.
      LiveWakeLaunch taken = std::move(launch);
      state.live_launches.erase(it);
      if (taken.child) {
        // The child is waited for after being terminated, so the run is recorded as yielded only
        // after that wait.
        taken.child->terminate();
        (void)taken.child->wait();
      }
      notices.push_back(make_notice(taken.candidate, WakeNoticeKind::SessionTakenOver));
      finish_wake_launch(context, state, std::move(taken), WakeRunOutcome::of(WakeRunState::yielded), now);
      continue;
    }
    // The maximum keeps an older marker from moving the activity time back.
    launch.last_activity_at = std::max(launch.last_activity_at, marker->last_used_at);
  }
}

void expire_deferred_wakes(const WakeRuntimeContext& context, WakeActivationState& state, const WakePlanInputs& inputs,
                           std::uint64_t now, std::vector<WakeNotice>& notices) {
  std::vector<DeferredWake> expired;
  for (auto& [key, list] : state.deferred_wakes) {
    std::vector<DeferredWake> kept;
    // A deadline equal to `now` has expired: at 1000, an entry due at 1000 goes and one due at
    // 1001 stays.
    for (auto& entry : list) (entry.deadline > now ? kept : expired).push_back(std::move(entry));
    list = std::move(kept);
  }
  // Empty lists must go, because the pass later takes the front of every remaining list.
  std::erase_if(state.deferred_wakes, [](const auto& entry) { return entry.second.empty(); });
  for (const auto& entry : expired) {
    record_wake_run(state, entry.candidate, entry.trigger, WakeRunOutcome::failed(WakeFailureReason::deferral_expired),
                    keep_deferral(state, entry.candidate, {std::nullopt, now}));
    std::optional<std::string> participant;
    if (!entry.candidate.target_participant_id.empty()) {
      participant = entry.candidate.target_participant_id;
    } else {
      // The candidate names no participant, so a plan is made here just to find one for the
      // receipt; the plan itself is then discarded.
      participant = plan_participant(plan_wake_launch(context, inputs, entry.candidate, now));
    }
    send_receipt(context, entry.candidate, participant, "undelivered", "deferral_expired");
    notices.push_back(make_notice(entry.candidate, WakeNoticeKind::DeferralExpired));
  }
}

}  // namespace

// Applies two separate limits to the runs of one workspace, room and runtime; a limit of 0 is
// switched off. The rolling window is tested first, so it is the answer when both are reached.
AutoWakeLimit check_auto_wake_limits(const std::vector<WakeRunRecord>& records, const WakeCandidate& candidate,
                                     const WakeLimits& limits, std::uint64_t now) {
  const auto counts = [&](const WakeRunRecord& r) {
    return r.workspace_id == candidate.workspace_id && r.room_id == candidate.room_id &&
           r.target_runtime == candidate.target_runtime;
  };
  if (limits.max_auto_wakes != 0) {
    // The window is held between one minute and one week.
    const std::uint64_t window = std::clamp<std::uint64_t>(limits.auto_wake_window_seconds, 60, 604800);
    // The times are unsigned, so a window longer than `now` gives cutoff 0 instead of wrapping
    // around. With now 10000 and window 3600 the cutoff is 6400, and a run started at exactly 6400
    // still counts.
    const std::uint64_t cutoff = now < window ? 0 : now - window;
    const std::uint32_t cap = std::min<std::uint32_t>(limits.max_auto_wakes, 100);
    std::uint32_t count = 0;
    for (const auto& r : records) {
      // Records without a start time do not use up the allowance.
      if (counts(r) && r.trigger == WakeTrigger::auto_wake && r.started_at && *r.started_at >= cutoff) ++count;
    }
    if (count >= cap) return AutoWakeLimit::rolling_window;
  }
  if (limits.max_consecutive_auto != 0) {
    const std::uint32_t cap = std::min<std::uint32_t>(limits.max_consecutive_auto, 20);
    std::uint32_t sum = 0;
    // Walks backwards from the end, which relies on newer records standing later in the list. A
    // started user action ends the streak, while other triggers neither count nor end it:
    // user_action, auto_wake, detected, auto_wake gives 2, which reaches a cap of 2.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!counts(*it) || !it->started_at) continue;
      if (it->trigger == WakeTrigger::user_action) break;
      if (it->trigger == WakeTrigger::auto_wake) ++sum;
    }
    if (sum >= cap) return AutoWakeLimit::consecutive;
  }
  return AutoWakeLimit::within;
}

// A cross-owner candidate is woken automatically only if its room or workspace was itself set to
// auto_wake. An auto_wake that comes from anywhere else is lowered to ask, with the limits left as
// they were.
EffectiveWakePolicy wake_policy_for(const WakePolicyStore& store, const WakeCandidate& candidate) {
  EffectiveWakePolicy policy = effective_wake_policy(store, candidate.workspace_id, candidate.room_id);
  if (!candidate.cross_owner || policy.policy != WakePolicy::auto_wake) return policy;
  bool explicit_auto = false;
  if (const auto it = store.workspaces.find(candidate.workspace_id); it != store.workspaces.end()) {
    const auto room = it->second.room_overrides.find(candidate.room_id);
    // A room override decides alone; the workspace setting counts only when the room has none.
    explicit_auto = room != it->second.room_overrides.end() ? room->second == WakePolicy::auto_wake
                                                            : it->second.policy == WakePolicy::auto_wake;
  }
  if (!explicit_auto) policy.policy = WakePolicy::ask;
  return policy;
}

// Runs one pass: bring the running launches up to date, expire old deferrals, then plan and settle
// each retried or fresh wake. Without a state directory or activation state, or if the lock is not
// obtained, it returns an untouched report and the candidates are not processed.
WakePassReport run_wake_activation_pass(const WakeRuntimeContext& context, std::vector<WakeCandidate> candidates) {
  WakePassReport report;
  if (!context.state_dir || !context.activation) return report;
  const std::string& dir = *context.state_dir;
  const RuntimeRegistry registry = load_runtime_registry_or_empty(join_path(dir, kRuntimeRegistryFileName));
  const RoomSessionLedger sessions = load_room_session_ledger(join_path(dir, kRoomSessionsFileName));
  const std::optional<std::string> machine_id = read_machine_id(dir);
  const WakePolicyStore policies = load_wake_policy_store(join_path(dir, kWakePolicyFileName));
  const WakeForkLedger forks = load_wake_fork_ledger(join_path(dir, kWakeForksFileName));
  const std::uint64_t now = context.now();

  // The guard lives until the function returns, so every state change and the ledger write at the
  // end happen under one lock.
  auto guard = context.activation->lock();
  if (!guard) return report;
  WakeActivationState& state = **guard;
  // Read once the lock is held, so time spent waiting for it does not age the markers that decide
  // takeovers.
  const LiveSessionLedger live = load_live_session_ledger(join_path(dir, kLiveSessionsFileName));
  // Holds pointers into the locals above, which must stay in place until the last plan is made.
  const WakePlanInputs inputs{&registry.runtimes, &sessions.bindings, &forks.records, &live.markers, machine_id};

  adopt_forked_sessions(state, forks.records);
  hand_over_opened_sessions(context, state, live.markers, now, report.notices);
  (void)refresh_running_wake_runs(context, state, live.markers, now);
  (void)settle_wake_run(context, state, now);
  // Must come before the retry loop, so that no deferral taken there is past its deadline.
  expire_deferred_wakes(context, state, inputs, now, report.notices);

  std::vector<WorkItem> items;
  // Takes only the front deferral of each key per pass: a list of three gives up one and keeps two
  // for later passes. The entry leaves the state here, before its outcome is known.
  for (auto it = state.deferred_wakes.begin(); it != state.deferred_wakes.end();) {
    DeferredWake first = std::move(it->second.front());
    it->second.erase(it->second.begin());
    items.push_back({std::move(first.candidate), first.trigger});
    it = it->second.empty() ? state.deferred_wakes.erase(it) : std::next(it);
  }
  for (auto& candidate : accept_candidates(state, std::move(candidates))) {
    items.push_back({std::move(candidate), std::nullopt});
  }

  for (const auto& item : items) {
    const WakeCandidate& candidate = item.candidate;
    const WakeLaunchPlan plan = plan_wake_launch(context, inputs, candidate, now);
    const auto* blocked = std::get_if<WakePlanBlocked>(&plan);
    const std::optional<std::string> participant = plan_participant(plan);
    // A direct task or question that cannot be matched to a participant, or whose plan is blocked,
    // is still acknowledged as observed. Retried deferrals are left out.
    if (!item.retried && !candidate.ambient &&
        (candidate.event_type == "task_delegated" || candidate.event_type == "question") &&
        (blocked != nullptr || !participant || participant->empty())) {
      send_receipt(context, candidate, std::nullopt, "observed");
    }
    // A blocked plan is recorded before the policy is consulted, whatever that policy says.
    if (blocked != nullptr) {
      record_blocked_wake(context, state, candidate, WakeTrigger::detected, blocked->reason, now);
      continue;
    }
    const EffectiveWakePolicy policy = wake_policy_for(policies, candidate);
    // An empty `retried` never equals a trigger, so fresh candidates do not enter here. A wake the
    // user asked for skips the policy and the automatic limits, even if the policy is now off, and
    // passes no notice list.
    if (item.retried == WakeTrigger::user_action) {
      deliver_wake(context, state, candidate, plan, live.markers, WakeTrigger::user_action,
                   policy.limits.child_timeout_seconds, now, nullptr);
      continue;
    }
    // Retried automatic wakes are judged again too, so a policy changed since the deferral takes
    // effect.
    switch (policy.policy) {
      case WakePolicy::off:
        record_skipped_wake(context, state, candidate, WakeTrigger::detected, participant, now);
        break;
      case WakePolicy::ask:
        record_waiting_wake(state, candidate, WakeWaitReason::policy_ask, &report.notices);
        break;
      case WakePolicy::auto_wake:
        // The limits are checked per item against the current records, not once for the whole
        // batch.
        switch (check_auto_wake_limits(state.ledger.records, candidate, policy.limits, now)) {
          case AutoWakeLimit::rolling_window:
            record_waiting_wake(state, candidate, WakeWaitReason::rolling_window_limit, &report.notices);
            break;
          case AutoWakeLimit::consecutive:
            record_waiting_wake(state, candidate, WakeWaitReason::consecutive_auto_limit, &report.notices);
            break;
          case AutoWakeLimit::within:
            deliver_wake(context, state, candidate, plan, live.markers, WakeTrigger::auto_wake,
                         policy.limits.child_timeout_seconds, now, &report.notices);
            break;
        }
        break;
    }
  }
  report.ledger_written = write_wake_run_ledger(state, context);
  return report;
}

}  // namespace qm::tray::wake
