// Wake delivery and refusals.
#include "desktop/wake/delivery.hpp"

#include <algorithm>
#include <limits>

#include "core/agents/runtime_launch.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/launch_arguments.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/recording.hpp"

namespace qm::tray::wake {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t next_turn(std::uint64_t turns) { return turns == kMax ? kMax : turns + 1; }

const LiveSessionMarker* find_marker(const std::vector<LiveSessionMarker>& markers, std::string_view session,
                                     std::string_view runtime) {
  const auto it = std::find_if(markers.begin(), markers.end(), [&](const LiveSessionMarker& m) {
    return m.session_id == session && m.runtime_label == runtime;
  });
  return it == markers.end() ? nullptr : &*it;
}

std::string_view skip_word(WakeSkipReason reason) {
  return record::EnumNames<WakeSkipReason>::names[static_cast<std::size_t>(reason)];
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The first alternate state directory whose registry enables `runtime`.
std::optional<std::string> divergent_registry_dir(const WakeRuntimeContext& context, std::string_view runtime) {
  const std::vector<AlternateStateDir> candidates =
      context.alternate_state_dirs
          ? *context.alternate_state_dirs
          : alternate_state_dirs(read_state_dir_env(), context.state_dir.value_or(std::string()));
  for (const auto& location : read_registry_locations(candidates)) {
    if (std::find(location.enabled_runtimes.begin(), location.enabled_runtimes.end(), runtime) !=
        location.enabled_runtimes.end()) {
      return location.path;
    }
  }
  return std::nullopt;
}

// Types the wake into the idle session of `launch`; false when it cannot.
bool type_into_session(const WakeRuntimeContext& context, WakeActivationState& state, LiveWakeLaunch& launch,
                       const WakeCandidate& candidate, const std::vector<LiveSessionMarker>& markers,
                       WakeTrigger trigger, std::uint64_t now) {
  if (!launch.child) return false;
  const std::string text = build_wake_prompt(candidate) + '\r';
  if (!launch.child->write_input(text)) return false;
  std::uint64_t seen = 0;
  if (launch.agent_session) {
    if (const auto* marker = find_marker(markers, *launch.agent_session, candidate.target_runtime)) {
      seen = std::max(marker->submitted_turns, marker->completed_turns);
    }
  }
  const std::uint64_t last =
      launch.queued_runs.empty() ? launch.turn_baseline : launch.queued_runs.back().turn_baseline;
  const std::uint64_t baseline = next_turn(std::max(seen, last));
  record_wake_run(state, candidate, trigger, WakeRunOutcome::of(WakeRunState::sent),
                  keep_deferral(state, candidate, {now, std::nullopt}));
  send_receipt(context, candidate, launch.participant, "sent");
  launch.queued_runs.push_back({candidate, now, baseline, false, false, trigger});
  launch.last_activity_at = now;
  return true;
}

}  // namespace

void record_blocked_wake(const WakeRuntimeContext& context, WakeActivationState& state, const WakeCandidate& candidate,
                         WakeTrigger trigger, WakeSkipReason reason, std::uint64_t now) {
  std::optional<std::string> divergent;
  if (reason == WakeSkipReason::fresh_launch_requires_registry_entry) {
    divergent = divergent_registry_dir(context, candidate.target_runtime);
    if (divergent) reason = WakeSkipReason::fresh_launch_registry_entry_in_other_state_dir;
  }
  record_wake_run(state, candidate, trigger, WakeRunOutcome::skipped(reason),
                  keep_deferral(state, candidate, {std::nullopt, now}));
  if (divergent) {
    if (WakeRunRecord* record = find_run_record(state, candidate)) record->divergent_state_dir = divergent;
  }
  if (reason == WakeSkipReason::other_machine) return;
  send_receipt(context, candidate, non_empty(candidate.target_participant_id), "undelivered", skip_word(reason));
}

void record_waiting_wake(WakeActivationState& state, const WakeCandidate& candidate, WakeWaitReason reason,
                         std::vector<WakeNotice>* notices) {
  record_wake_run(state, candidate, WakeTrigger::detected, WakeRunOutcome::waiting_for_user(reason),
                  keep_deferral(state, candidate, {}));
  const WakeLaunchKey key = launch_key(candidate);
  const bool is_new = !state.pending_approvals.contains(key);
  auto& list = state.pending_approvals[key];
  if (std::none_of(list.begin(), list.end(),
                   [&](const WakeCandidate& c) { return c.event_id == candidate.event_id; })) {
    list.push_back(candidate);
  }
  if (is_new && notices != nullptr) notices->push_back(make_notice(candidate, WakeNoticeKind::ApprovalNeeded));
}

void record_skipped_wake(const WakeRuntimeContext& context, WakeActivationState& state, const WakeCandidate& candidate,
                         WakeTrigger trigger, const std::optional<std::string>& plan_participant, std::uint64_t now) {
  record_wake_run(state, candidate, trigger, WakeRunOutcome::skipped(WakeSkipReason::policy_off),
                  keep_deferral(state, candidate, {std::nullopt, now}));
  std::optional<std::string> participant = plan_participant;
  if (!participant || participant->empty()) participant = non_empty(candidate.target_participant_id);
  send_receipt(context, candidate, participant, "undelivered", "policy_off");
}

void deliver_wake(const WakeRuntimeContext& context, WakeActivationState& state, WakeCandidate candidate,
                  const WakeLaunchPlan& plan, const std::vector<LiveSessionMarker>& markers, WakeTrigger trigger,
                  std::uint64_t child_timeout, std::uint64_t now, std::vector<WakeNotice>* notices) {
  const WakeLaunchKey key = launch_key(candidate);
  if (auto it = state.live_launches.find(key); it != state.live_launches.end()) {
    LiveWakeLaunch& launch = it->second;
    const bool idle = launch.turn_tracked && launch.completed_seen &&
                      std::all_of(launch.queued_runs.begin(), launch.queued_runs.end(),
                                  [](const QueuedWakeRun& q) { return q.completed_seen; });
    if (idle && type_into_session(context, state, launch, candidate, markers, trigger, now)) return;
    defer_wake(state, candidate, trigger, now);
    return;
  }

  const auto* resume = std::get_if<WakePlanResume>(&plan);
  const auto* fresh = std::get_if<WakePlanFresh>(&plan);
  if (resume == nullptr && fresh == nullptr) return;
  const std::optional<std::string> participant = plan_participant(plan);

  WakeForkLaunch launch;
  launch.participant = participant;
  launch.trigger = trigger;
  launch.child_timeout = child_timeout;
  launch.turn_baseline = 1;
  std::optional<std::string> fork_parent;
  std::optional<ForkLaunch> fork;

  if (resume != nullptr) {
    const std::string& session = resume->session_id;
    for (const auto& [other_key, other] : state.live_launches) {
      if (other.agent_session && *other.agent_session == session) {
        defer_wake(state, candidate, trigger, now);
        return;
      }
    }
    const LiveSessionMarker* marker = find_marker(markers, session, candidate.target_runtime);
    const bool open_elsewhere = marker != nullptr &&
                                (now > marker->last_used_at ? now - marker->last_used_at : 0) <= kSessionFreshSeconds &&
                                (!marker->pid || context.process_alive(*marker->pid));
    if (open_elsewhere) {
      const std::string new_id = context.ops.new_uuid ? context.ops.new_uuid() : std::string();
      fork = fork_session_arguments(candidate.target_runtime, session, new_id);
      const bool busy = marker->submitted_turns > marker->completed_turns;
      if (busy && !(fork && fork->agent_assigns_session_id)) {
        defer_wake(state, candidate, trigger, now);
        return;
      }
      if (!fork) {
        record_wake_run(state, candidate, trigger, WakeRunOutcome::skipped(WakeSkipReason::session_open_elsewhere),
                        keep_deferral(state, candidate, {std::nullopt, now}));
        send_receipt(context, candidate, participant, "undelivered", "session_open_elsewhere");
        if (notices != nullptr) notices->push_back(make_notice(candidate, WakeNoticeKind::OpenSessionWoken));
        return;
      }
      fork_parent = session;
      launch.command = fork->arguments;
      launch.interactive = true;
      launch.launch_template = resume->spec.command_template;
      if (fork->agent_assigns_session_id) {
        const std::string token = context.ops.new_uuid ? context.ops.new_uuid() : fork->new_session_id;
        launch.fork_binding = ForkBinding{session, token};
      } else {
        launch.agent_session = fork->new_session_id;
      }
    } else {
      if (marker != nullptr)
        launch.turn_baseline = next_turn(std::max(marker->submitted_turns, marker->completed_turns));
      launch.command = resume->words;
      launch.interactive = resume->interactive;
      launch.agent_session = session;
      launch.launch_template = resume->spec.command_template;
    }
    launch.working_directory = resume->spec.working_directory;
  } else {
    if (fresh->join_first) candidate.join_first = true;
    launch.fallback_reason = fresh->fallback_reason;
    launch.working_directory = fresh->spec.working_directory;
    auto words = split_launch_template(fresh->spec.command_template);
    if (!words || words->empty() || words->front().empty()) {
      context.harness_failed();
      record_wake_run(state, candidate, trigger, WakeRunOutcome::failed(WakeFailureReason::invalid_command),
                      keep_deferral(state, candidate, {std::nullopt, now}));
      set_wake_run_binding_fallback(state, candidate, fresh->fallback_reason);
      send_receipt(context, candidate, participant, "undelivered", "invalid_command");
      return;
    }
    launch.command = std::move(*words);
  }

  const std::optional<std::string> recorded_fork =
      fork && !fork->agent_assigns_session_id ? std::optional<std::string>(fork->new_session_id) : std::nullopt;
  const bool started = launch_wake_fork(context, state, candidate, std::move(launch), now);
  if (started && recorded_fork && fork_parent && context.fork_ledger_path) {
    record_tray_wake_fork(context, *context.fork_ledger_path, *recorded_fork, *fork_parent, candidate.room_id,
                          candidate.target_runtime, now);
  }
}

}  // namespace qm::tray::wake
