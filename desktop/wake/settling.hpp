// Following running wake launches until they end: the session turn
// counters of `live-sessions.json` mark runs running and completed, and
// every child is polled and its outcome settled (completed, timed out,
// failed, or held back 120 s when its turn is unconfirmed). The tick runs
// both once per supervisor worker turn.
#pragma once

#include <cstdint>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// How long a child that exited without a confirmed turn is held back.
inline constexpr std::uint64_t kSettleHoldSeconds = 119;
// A non-zero exit this soon after the start counts as an early resume failure.
inline constexpr std::uint64_t kEarlyResumeFailureSeconds = 31;

// Marks runs running and completed from `markers`; true when a run changed.
bool refresh_running_wake_runs(const WakeRuntimeContext& context, WakeActivationState& state,
                               const std::vector<LiveSessionMarker>& markers, std::uint64_t now);

// Polls every child and settles the launches that ended or idled past their
// time-out, then releases held-back launches older than 119 s; true when a
// run record changed.
bool settle_wake_run(const WakeRuntimeContext& context, WakeActivationState& state, std::uint64_t now);

// One tick: reads the fork and live-session records, then under the lock
// adopts forks, refreshes, settles and writes the ledger when a run changed.
// Does nothing without a state directory or once wake activation is suspended
// (checked before the reads and again under the lock).
void tick_wake_activation(const WakeRuntimeContext& context);

}  // namespace qm::tray::wake
