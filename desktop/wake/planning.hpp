// How a wake reaches its agent: resume the session bound to the room on
// this computer, start a fresh session from the runtime registry, or not at
// all. Planning reads nothing itself and changes no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// How long a binding or a live session stays fresh.
inline constexpr std::uint64_t kSessionFreshSeconds = 1800;

// A runtime's command template and working directory.
struct LaunchSpecification {
  std::string command_template;
  std::string working_directory;
  friend bool operator==(const LaunchSpecification&, const LaunchSpecification&) = default;
};

struct WakePlanBlocked {
  WakeSkipReason reason = WakeSkipReason::runtime_not_registered;
  friend bool operator==(const WakePlanBlocked&, const WakePlanBlocked&) = default;
};
struct WakePlanFresh {
  LaunchSpecification spec;
  std::optional<std::string> participant;
  bool join_first = false;
  std::optional<BindingFallbackReason> fallback_reason;
  friend bool operator==(const WakePlanFresh&, const WakePlanFresh&) = default;
};
struct WakePlanResume {
  std::vector<std::string> words;
  bool interactive = false;
  LaunchSpecification spec;  // its working directory is the launch's
  std::optional<std::string> participant;
  std::string session_id;
  friend bool operator==(const WakePlanResume&, const WakePlanResume&) = default;
};
using WakeLaunchPlan = std::variant<WakePlanBlocked, WakePlanFresh, WakePlanResume>;

// What planning reads, loaded by the caller.
struct WakePlanInputs {
  const std::vector<RuntimeEntry>* registry = nullptr;
  const std::vector<RoomSessionBinding>* bindings = nullptr;
  const std::vector<WakeForkRecord>* forks = nullptr;
  const std::vector<LiveSessionMarker>* markers = nullptr;
  std::optional<std::string> machine_id;
};

// `claude-code`, `codex`, `grok`, `hermes` and `opencode`.
[[nodiscard]] bool is_known_runtime(std::string_view runtime_label);
// An enabled registry entry, or no entry and a known runtime.
[[nodiscard]] bool is_usable_runtime(const std::vector<RuntimeEntry>& registry, std::string_view runtime_label);

// The template of the enabled entry (else the label's default) and the
// entry's directory (else `home`); none for a disabled entry, an unknown
// label without one, or when no directory results.
[[nodiscard]] std::optional<LaunchSpecification> resolve_launch_spec(const std::vector<RuntimeEntry>& registry,
                                                                     std::string_view runtime_label,
                                                                     const std::optional<std::string>& home);

// The session to resume for `binding`: its last interaction, joined or
// created session (a live successor in place of a superseded fork).
[[nodiscard]] std::optional<std::string> choose_resume_session(const RoomSessionBinding& binding,
                                                               const std::vector<WakeForkRecord>& forks,
                                                               std::string_view room_id);

// The fresh launch in place of a bound session; blocked without a registry entry.
[[nodiscard]] WakeLaunchPlan plan_fresh_wake_launch(const LaunchSpecification& spec, const RoomSessionBinding& binding,
                                                    const std::optional<std::string>& participant,
                                                    bool registry_entry_exists,
                                                    std::optional<BindingFallbackReason> reason);

// The plan for `candidate` at `now`.
[[nodiscard]] WakeLaunchPlan plan_wake_launch(const WakeRuntimeContext& context, const WakePlanInputs& inputs,
                                              const WakeCandidate& candidate, std::uint64_t now);

// The plan's participant, when it names one.
[[nodiscard]] std::optional<std::string> plan_participant(const WakeLaunchPlan& plan);

}  // namespace qm::tray::wake
