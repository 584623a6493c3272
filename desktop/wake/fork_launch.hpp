// The start of a wake's agent: the wake prompt, the fork correlation
// variables, the spawn, the run's outcome and receipt and the new live
// launch; and the deferral of a wake behind a running launch of its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

inline constexpr std::string_view kForkCorrelationVariable = "QUILLMESH_WAKE_FORK_CORRELATION";
inline constexpr std::string_view kForkParentVariable = "QUILLMESH_WAKE_FORK_PARENT";
inline constexpr std::string_view kForkRoomVariable = "QUILLMESH_WAKE_FORK_ROOM";
inline constexpr std::string_view kOnboardingEventType = "onboarding-v3-one-document";
// How long a deferred wake may wait behind a running launch.
inline constexpr std::uint64_t kDeferralSeconds = 900;

// What one agent start carries besides its candidate.
struct WakeForkLaunch {
  // The program first, then its arguments; the prompt is appended.
  std::vector<std::string> command;
  std::string working_directory;
  // The agent session known from the start: the resumed session, or a
  // fork's new id when the tray chose it.
  std::optional<std::string> agent_session;
  // A fork whose session the agent picks: matched later by these.
  std::optional<ForkBinding> fork_binding;
  std::optional<std::string> participant;
  WakeTrigger trigger = WakeTrigger::auto_wake;
  std::uint64_t child_timeout = 900;
  // In a pseudo-terminal, with its turns followed through the live sessions.
  bool interactive = false;
  std::optional<BindingFallbackReason> fallback_reason;
  std::uint64_t turn_baseline = 1;
  std::optional<std::string> onboarding_note;
  // The runtime's launch template, for the one fallback after an early resume failure.
  std::optional<std::string> launch_template;
  std::vector<std::pair<std::string, std::string>> env;
};

// `text` without C0 and C1 control characters (line feeds and tabs become
// spaces), so that typed text cannot drive the agent's terminal.
[[nodiscard]] std::string strip_control_characters(std::string_view text);

// The wake prompt of `candidate`, chosen by its event type; `lease_id` fills
// the onboarding text. Control characters are removed.
[[nodiscard]] std::string build_wake_prompt(const WakeCandidate& candidate,
                                            const std::optional<std::string>& lease_id = std::nullopt);

// Starts the agent for `candidate` (the caller holds the lock). On success
// the run is `sent` (interactive) or `running`, the receipt "sent" goes out
// and a live launch enters under the candidate's key; on failure the run is
// `failed` with `invalid_command`, `launch_program_missing` or
// `spawn_failed` and the receipt "undelivered". Returns whether it started.
bool launch_wake_fork(const WakeRuntimeContext& context, WakeActivationState& state, const WakeCandidate& candidate,
                      WakeForkLaunch launch, std::uint64_t now);

// Records the run `queued` (one more attempt and the first deadline kept
// when it already was) and queues it behind the running launch of its key,
// by the ambient rules; the same event is queued once.
void defer_wake(WakeActivationState& state, const WakeCandidate& candidate, WakeTrigger trigger, std::uint64_t now);

}  // namespace qm::tray::wake
