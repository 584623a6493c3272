// Carrying out the decision for one wake: record a refusal, a wait for the
// user's approval or a policy skip, or deliver the wake (type it into an
// idle running session, defer it behind a busy one, fork a session the
// user has open, or launch the agent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "desktop/wake/planning.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// Records the refusal `reason` (`finished_at` now). A wake refused for want
// of a registry entry that another state directory has enabled is recorded
// as `fresh_launch_registry_entry_in_other_state_dir` with that directory.
// The receipt "undelivered" goes out unless the wake is another machine's.
void record_blocked_wake(const WakeRuntimeContext& context, WakeActivationState& state, const WakeCandidate& candidate,
                         WakeTrigger trigger, WakeSkipReason reason, std::uint64_t now);

// Records the wait for the user and holds the wake among the pending
// approvals of its key; the first wake of a key adds an `ApprovalNeeded` notice.
void record_waiting_wake(WakeActivationState& state, const WakeCandidate& candidate, WakeWaitReason reason,
                         std::vector<WakeNotice>* notices);

// Records the policy skip and sends "undelivered" with "policy_off".
void record_skipped_wake(const WakeRuntimeContext& context, WakeActivationState& state, const WakeCandidate& candidate,
                         WakeTrigger trigger, const std::optional<std::string>& plan_participant, std::uint64_t now);

// Delivers `candidate` by `plan` (not a refusal).
void deliver_wake(const WakeRuntimeContext& context, WakeActivationState& state, WakeCandidate candidate,
                  const WakeLaunchPlan& plan, const std::vector<LiveSessionMarker>& markers, WakeTrigger trigger,
                  std::uint64_t child_timeout, std::uint64_t now, std::vector<WakeNotice>* notices);

}  // namespace qm::tray::wake
