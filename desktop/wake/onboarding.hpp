// The first-run onboarding wake: choosing the coding tool from the setup
// status report, the runtime registry and this machine's tool folders;
// starting the first-run agent through the wake machinery; and the pass the
// supervisor worker runs after the wizard and at the end of every rooms
// tick, which settles earlier launches, claims the pending wake through the
// command-line program, acknowledges each step and keeps the projection the
// window polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/agents/runtime_registry.hpp"
#include "core/agents/tool_environment.hpp"
#include "core/base/json.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

using supervisor::CancelFlag;
using supervisor::CliJobOutput;

// The command-line jobs of the onboarding wake; each refuses arguments that
// fail its own checks with the canceled result, without starting anything.
struct OnboardingWakeJobs {
  std::function<CliJobOutput(std::chrono::milliseconds, const CancelFlag&)> setup_status;
  // This machine's coding tool folders; none without a usable home directory.
  std::function<std::optional<ToolEnvironment>()> tool_environment;
  std::function<CliJobOutput(const std::string& device_id, std::chrono::milliseconds, const CancelFlag&)> claim;
  std::function<CliJobOutput(const std::string& device_id, const std::string& wake_id, const std::string& workspace_id,
                             std::chrono::milliseconds, const CancelFlag&)>
      claim_wake;
  std::function<CliJobOutput(const std::string& wake_id, const std::string& lease_id,
                             const std::optional<std::string>& workspace_id, const std::string& state,
                             const std::optional<std::string>& failure, std::chrono::milliseconds, const CancelFlag&)>
      ack;
  std::function<CliJobOutput(const std::string& failure, std::chrono::milliseconds, const CancelFlag&)> claim_failure;
};

// The jobs as `quillmesh` children; the tool folders below `home`.
[[nodiscard]] OnboardingWakeJobs onboarding_cli_jobs(std::optional<std::string> home);

// What a first-run agent starts with.
struct OnboardingLaunchSpec {
  std::string runtime_label;
  // The launch command with its program resolved, each word double-quoted.
  std::string launch_command_template;
  std::string working_directory;
  // Exactly one pair: PATH.
  std::vector<std::pair<std::string, std::string>> env;
  friend bool operator==(const OnboardingLaunchSpec&, const OnboardingLaunchSpec&) = default;
};

struct SetupRequired {};
struct NoOnboardingRuntime {};
using OnboardingRuntimeSelection = std::variant<SetupRequired, NoOnboardingRuntime, OnboardingLaunchSpec>;

// Whether the report's sign-in is valid (schema 1, authentication valid, no revocation pending).
[[nodiscard]] bool setup_status_signed_in(const json::Value& report);
// Whether setup finished for client `key` with a configured tool whose
// credential is signed in and not expired at `now`.
[[nodiscard]] bool onboarding_client_ready(const json::Value& report, std::string_view key, std::int64_t now);

// The launch command of `label`'s registry entry with its program word
// replaced by the program found, and the entry's working directory (else the
// home directory); none when the entry is disabled or the program is not found.
struct ResolvedLaunchCommand {
  std::string command;
  std::string working_directory;
};
[[nodiscard]] std::optional<ResolvedLaunchCommand> resolve_runtime_launch_command(
    const std::vector<RuntimeEntry>& entries, std::string_view label, const ToolEnvironment& env);

// Whether `command` splits into as many words as `label`'s default template
// and agrees with it on every word after the first.
[[nodiscard]] bool template_has_default_shape(std::string_view label, std::string_view command);

// The coding tool the first-run agent can start with, from the setup status
// report, the refreshed runtime registry of `state_dir` and the tool folders.
[[nodiscard]] OnboardingRuntimeSelection detect_onboarding_runtimes(const std::optional<std::string>& state_dir,
                                                                    const OnboardingWakeJobs& jobs,
                                                                    std::chrono::milliseconds timeout,
                                                                    const CancelFlag& cancel, std::int64_t now);

enum class OnboardingLaunchOutcome : std::uint8_t { Unavailable, NoProgram, AlreadyActive, LaunchFailed, Started };

// Whether a live launch runs the first-run agent (the caller holds the lock).
[[nodiscard]] bool has_active_onboarding_wake(const WakeActivationState& state);

// Starts the first-run agent for wake `wake_id` of workspace `workspace_id`
// in a pseudo-terminal, through the wake machinery under the activation
// lock, and writes the wake run ledger.
[[nodiscard]] OnboardingLaunchOutcome launch_onboarding_agent(const WakeRuntimeContext& context,
                                                              const OnboardingLaunchSpec& spec,
                                                              const std::string& workspace_id,
                                                              const std::string& wake_id, const std::string& lease_id);

// A desktop notification of the onboarding wake.
struct OnboardingNotice {
  std::string title;
  std::string body;
  friend bool operator==(const OnboardingNotice&, const OnboardingNotice&) = default;
};
inline constexpr std::string_view kFirstRunAgentTitle = "Quillmesh first-run agent";
inline constexpr std::string_view kNoRuntimeBody =
    "No coding tool is enabled, so the first-run agent could not start. Enable a coding tool, then retry from the "
    "web guide.";
inline constexpr std::string_view kLaunchFailedBody = "The coding agent did not start. Retry from the web guide.";

// Replaces the projection's status and failure code together.
void set_onboarding_projection(OnboardingWakeCell& cell, std::string status, std::string failure_code = {});

// The code of a claim that did not exit 0: network, authorization or other.
[[nodiscard]] std::string classify_claim_failure(const supervisor::JobExited& exited);

// Acknowledges the claimed wake as failed with `code` (result ignored) and
// shows "failed" with it.
void fail_onboarding_wake(OnboardingWakeCell& cell, const OnboardingWakeJobs& jobs, const std::string& wake_id,
                          const std::string& lease_id, const std::string& workspace_id, const std::string& code,
                          std::chrono::milliseconds timeout, const CancelFlag& cancel);

// The supervisor's flags and job settings for one pass.
struct OnboardingPassRun {
  bool stop = false;
  bool hold = false;
  CancelFlag cancel;
  std::chrono::milliseconds timeout{30000};
};

// One onboarding pass; returns the notices to deliver, in order.
[[nodiscard]] std::vector<OnboardingNotice> run_onboarding_wake(const WakeRuntimeContext& context,
                                                                const OnboardingWakeJobs& jobs,
                                                                const OnboardingPassRun& run);

}  // namespace qm::tray::wake
