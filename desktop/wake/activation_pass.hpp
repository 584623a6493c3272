// One activation pass over the wake candidates the watcher found: hand
// running launches back to a user who opened their session, follow the
// launches, expire and retry deferred wakes, then decide every candidate by
// its plan, the wake policy and the automatic-wake limits, and write the
// wake run ledger.
#pragma once

#include <cstdint>
#include <vector>

#include "core/agents/wake_policy.hpp"
#include "core/agents/wake_runs.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

struct WakePassReport {
  std::vector<WakeNotice> notices;
  // Whether every ledger file that needed writing was written.
  bool ledger_written = false;
};

enum class AutoWakeLimit : std::uint8_t { within, rolling_window, consecutive };

// The automatic-wake limits for `candidate`'s workspace, room and runtime
// over `records` (the rolling window first).
[[nodiscard]] AutoWakeLimit check_auto_wake_limits(const std::vector<WakeRunRecord>& records,
                                                   const WakeCandidate& candidate, const WakeLimits& limits,
                                                   std::uint64_t now);

// The policy that holds for `candidate`: a wake from another owner's agent
// waits for the user unless "auto" was set for its workspace or room.
[[nodiscard]] EffectiveWakePolicy wake_policy_for(const WakePolicyStore& store, const WakeCandidate& candidate);

// One pass; takes the candidates over. Without a state directory: an empty
// report, and nothing read or locked.
[[nodiscard]] WakePassReport run_wake_activation_pass(const WakeRuntimeContext& context,
                                                      std::vector<WakeCandidate> candidates);

}  // namespace qm::tray::wake
