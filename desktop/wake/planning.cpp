// Wake launch planning.
#include "desktop/wake/planning.hpp"

#include <algorithm>

#include "desktop/wake/launch_arguments.hpp"

namespace qm::tray::wake {

namespace {

const std::vector<RuntimeEntry> kNoEntries;
const std::vector<RoomSessionBinding> kNoBindings;
const std::vector<WakeForkRecord> kNoForks;
const std::vector<LiveSessionMarker> kNoMarkers;

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

const WakeForkRecord* fork_of(const std::vector<WakeForkRecord>& forks, const std::string& session) {
  const auto it =
      std::find_if(forks.begin(), forks.end(), [&](const WakeForkRecord& r) { return r.fork_session_id == session; });
  return it == forks.end() ? nullptr : &*it;
}

}  // namespace

bool is_known_runtime(std::string_view runtime_label) {
  return std::any_of(kKnownRuntimes.begin(), kKnownRuntimes.end(),
                     [&](const KnownRuntime& k) { return k.runtime_label == runtime_label; });
}

bool is_usable_runtime(const std::vector<RuntimeEntry>& registry, std::string_view runtime_label) {
  if (const RuntimeEntry* entry = find_runtime_entry(registry, runtime_label)) return entry->enabled;
  return is_known_runtime(runtime_label);
}

std::optional<LaunchSpecification> resolve_launch_spec(const std::vector<RuntimeEntry>& registry,
                                                       std::string_view runtime_label,
                                                       const std::optional<std::string>& home) {
  const RuntimeEntry* entry = find_runtime_entry(registry, runtime_label);
  if (entry != nullptr && !entry->enabled) return std::nullopt;
  std::string command_template;
  if (entry != nullptr) {
    command_template = entry->launch_command_template;
  } else if (auto known = runtime_launch_template(runtime_label)) {
    command_template = std::string(*known);
  } else {
    return std::nullopt;
  }
  std::optional<std::string> dir = entry != nullptr ? non_empty(entry->working_directory) : std::nullopt;
  if (!dir) dir = non_empty(home);
  if (!dir) return std::nullopt;
  return LaunchSpecification{std::move(command_template), std::move(*dir)};
}

std::optional<std::string> choose_resume_session(const RoomSessionBinding& binding,
                                                 const std::vector<WakeForkRecord>& forks, std::string_view room_id) {
  // The first pointer present decides; an empty one means no session at all.
  const std::optional<std::string>& pointer = binding.last_interaction_session_id ? binding.last_interaction_session_id
                                              : binding.joined_session_id         ? binding.joined_session_id
                                                                                  : binding.created_session_id;
  if (!pointer || pointer->empty()) return std::nullopt;
  const std::string& start = *pointer;
  const auto superseded = [&](const std::string& session) {
    return std::any_of(forks.begin(), forks.end(), [&](const WakeForkRecord& r) {
      return r.fork_session_id == session && r.superseded_at.has_value();
    });
  };
  if (!superseded(start)) return start;
  // The newest fork of the room and runtime still in use replaces it; of two
  // created in the same second, the later record.
  const WakeForkRecord* newest = nullptr;
  for (const auto& r : forks) {
    if (r.superseded_at || r.room_id != room_id || r.runtime_label != binding.runtime_label) continue;
    if (newest == nullptr || r.created_at >= newest->created_at) newest = &r;
  }
  if (newest != nullptr) return newest->fork_session_id;
  // Otherwise the parents are followed to a session that is no superseded
  // fork; a cycle ends at the start session.
  std::string session = start;
  for (std::size_t step = 0; step <= forks.size(); ++step) {
    const WakeForkRecord* current = fork_of(forks, session);
    if (current == nullptr) return start;
    session = current->parent_session_id;
    if (!superseded(session)) return non_empty(session);
  }
  return start;
}

WakeLaunchPlan plan_fresh_wake_launch(const LaunchSpecification& spec, const RoomSessionBinding& binding,
                                      const std::optional<std::string>& participant, bool registry_entry_exists,
                                      std::optional<BindingFallbackReason> reason) {
  if (!registry_entry_exists) return WakePlanBlocked{WakeSkipReason::fresh_launch_requires_registry_entry};
  WakePlanFresh fresh{spec, participant, true, reason};
  if (auto dir = non_empty(binding.working_directory)) fresh.spec.working_directory = *dir;
  return fresh;
}

WakeLaunchPlan plan_wake_launch(const WakeRuntimeContext& context, const WakePlanInputs& inputs,
                                const WakeCandidate& candidate, std::uint64_t now) {
  const auto& registry = inputs.registry != nullptr ? *inputs.registry : kNoEntries;
  const auto& bindings = inputs.bindings != nullptr ? *inputs.bindings : kNoBindings;
  const auto& forks = inputs.forks != nullptr ? *inputs.forks : kNoForks;
  const auto& markers = inputs.markers != nullptr ? *inputs.markers : kNoMarkers;
  const std::string& runtime = candidate.target_runtime;

  const RuntimeEntry* entry = find_runtime_entry(registry, runtime);
  if (entry == nullptr && !is_known_runtime(runtime)) return WakePlanBlocked{WakeSkipReason::runtime_not_registered};
  if (entry != nullptr && !entry->enabled) return WakePlanBlocked{WakeSkipReason::runtime_disabled};
  auto spec = resolve_launch_spec(registry, runtime, context.home_dir);
  if (!spec) return WakePlanBlocked{WakeSkipReason::launch_spec_missing};
  const bool registered = entry != nullptr;

  const auto found = std::find_if(bindings.begin(), bindings.end(), [&](const RoomSessionBinding& b) {
    return b.room_id == candidate.room_id && b.runtime_label == runtime;
  });
  const RoomSessionBinding* binding = found == bindings.end() ? nullptr : &*found;
  if (binding == nullptr) {
    if (!registered) return WakePlanBlocked{WakeSkipReason::fresh_launch_requires_registry_entry};
    return WakePlanFresh{*spec, std::nullopt, false, std::nullopt};
  }
  if (binding->machine_id && (!inputs.machine_id || *binding->machine_id != *inputs.machine_id)) {
    return WakePlanBlocked{WakeSkipReason::other_machine};
  }
  const std::optional<std::string> participant = binding->participant_id;
  std::optional<std::string> session = choose_resume_session(*binding, forks, candidate.room_id);
  // An id outside the safe form would reach the agent as an option word.
  if (session && !is_safe_session_id(*session)) session.reset();

  std::optional<BindingFallbackReason> reason;
  if (age(now, binding->updated_at) > kSessionFreshSeconds) {
    reason = BindingFallbackReason::stale_binding;
  } else if (!session) {
    reason = BindingFallbackReason::session_unknown;
  } else if (!context.ops.session_exists || !context.ops.session_exists(runtime, *session)) {
    reason = BindingFallbackReason::session_unknown;
  } else {
    const auto marker = std::find_if(markers.begin(), markers.end(), [&](const LiveSessionMarker& m) {
      return m.session_id == *session && m.runtime_label == runtime;
    });
    if (marker == markers.end() || age(now, marker->last_used_at) > kSessionFreshSeconds) {
      reason = BindingFallbackReason::process_gone;
    } else if (marker->pid && !context.process_alive(*marker->pid)) {
      reason = BindingFallbackReason::process_gone;
    }
  }
  if (reason) return plan_fresh_wake_launch(*spec, *binding, participant, registered, reason);

  bool interactive = true;
  auto words = resume_interactive_arguments(runtime, *session);
  if (!words) {
    interactive = false;
    words = resume_one_shot_arguments(runtime, *session);
  }
  if (!words) return plan_fresh_wake_launch(*spec, *binding, participant, registered, std::nullopt);
  WakePlanResume resume{std::move(*words), interactive, *spec, participant, *session};
  if (auto dir = non_empty(binding->working_directory)) resume.spec.working_directory = *dir;
  return resume;
}

std::optional<std::string> plan_participant(const WakeLaunchPlan& plan) {
  if (const auto* fresh = std::get_if<WakePlanFresh>(&plan)) return fresh->participant;
  if (const auto* resume = std::get_if<WakePlanResume>(&plan)) return resume->participant;
  return std::nullopt;
}

}  // namespace qm::tray::wake
