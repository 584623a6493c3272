// Wake outcomes recorded into the in-memory wake run ledger from their
// candidates, the outcome of a finished launch for every run it carried,
// and the end of every live launch when the tray stops.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// The timing fields a caller sets on a recorded run.
struct RunTimes {
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::uint32_t deferral_attempts = 0;
  std::optional<std::uint64_t> deferral_deadline;
};

// The newest ledger record of `candidate`'s run, if any.
[[nodiscard]] const WakeRunRecord* find_run_record(const WakeActivationState& state, const WakeCandidate& candidate);
[[nodiscard]] WakeRunRecord* find_run_record(WakeActivationState& state, const WakeCandidate& candidate);

// The existing record's deferral fields kept in `times` (0 and none without one).
[[nodiscard]] RunTimes keep_deferral(const WakeActivationState& state, const WakeCandidate& candidate, RunTimes times);

// Builds the run's record from `candidate`, `trigger`, `outcome` and `times`,
// keeps `divergent_state_dir`, `binding_fallback_reason` and
// `room_outcome_confirmed` of an existing record, and upserts it.
void record_wake_run(WakeActivationState& state, const WakeCandidate& candidate, WakeTrigger trigger,
                     const WakeRunOutcome& outcome, const RunTimes& times);

// A settled run: both times set, the deferral fields of the existing record
// kept; a failure of the harness reasons records a diagnostic event first.
void record_wake_run_finished(const WakeRuntimeContext& context, WakeActivationState& state,
                              const WakeCandidate& candidate, WakeTrigger trigger, const WakeRunOutcome& outcome,
                              std::uint64_t started_at, std::uint64_t finished_at);

// Sets `room_outcome_confirmed` on the newest record of the run when `expected`.
void confirm_wake_run_room_outcome(WakeActivationState& state, const WakeCandidate& candidate, bool expected);

// Sets `binding_fallback_reason` on the newest record of the run; none changes nothing.
void set_wake_run_binding_fallback(WakeActivationState& state, const WakeCandidate& candidate,
                                   std::optional<BindingFallbackReason> reason);

// Records the final outcome of a launch that has left the live launches:
// its own run (unless its tracked turn already completed) and every queued
// run not completed, then the room outcome confirmations; the launch is consumed.
void finish_wake_launch(const WakeRuntimeContext& context, WakeActivationState& state, LiveWakeLaunch launch,
                        const WakeRunOutcome& outcome, std::uint64_t now);

// As `finish_wake_launch`, first queueing the onboarding note of an
// onboarding launch that carries one.
void finish_wake_launch_noting_onboarding(const WakeRuntimeContext& context, WakeActivationState& state,
                                          LiveWakeLaunch launch, const WakeRunOutcome& outcome, std::uint64_t now);

// Terminates and reaps every live launch and settles it, and every pending
// settlement, as `owner_dropped`.
void terminate_live_wakes(const WakeRuntimeContext& context, WakeActivationState& state, std::uint64_t now);

// The tray's exit path: under the lock, `terminate_live_wakes` and the
// ledger write. A poisoned state is left alone.
void shutdown_wake_activation(const WakeRuntimeContext& context);

// The uninstall run's hand-over: marks wake activation suspended (the
// monitor starts no more work), then ends every live launch as at exit and
// writes the ledger.
void suspend_wake_activation(const WakeRuntimeContext& context);

// An uninstall that failed gives the tray back: the monitor works again.
void resume_wake_activation(const WakeRuntimeContext& context);

}  // namespace qm::tray::wake
