// The agents that the web application asks this computer to start through
// a wake-lease link: a document import, or the first-run journey of the web
// guide. Each task claims the wake through the command-line program (the
// lease comes from the claim, never from the link), checks the claim, starts
// the agent in a terminal window with its prompt and acknowledges the
// launch. Every failure ends in one desktop notification.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/wake/onboarding.hpp"
#include "desktop/wake/session_handoff.hpp"

namespace qm::tray::wake {

// The command-line jobs of a document-import wake; arguments that fail
// their checks are refused with the canceled result.
struct DocumentImportJobs {
  std::function<CliJobOutput(const std::string& device_id, const std::string& wake_id, const std::string& workspace_id,
                             std::chrono::milliseconds, const CancelFlag&)>
      claim;
  std::function<CliJobOutput(const std::string& wake_id, const std::string& lease_id, const std::string& workspace_id,
                             const std::string& state, const std::optional<std::string>& failure,
                             std::chrono::milliseconds, const CancelFlag&)>
      ack;
};
[[nodiscard]] DocumentImportJobs document_import_cli_jobs();

using NotifySink = std::function<void(const std::string& title, const std::string& body)>;

// What a task runs with besides its jobs.
struct LeaseTaskSettings {
  std::chrono::milliseconds timeout{30000};
  TerminalLauncher launch = launch_in_terminal;
  NotifySink notify;
};

enum class LeaseLaunchOutcome : std::uint8_t { Started, NoRuntime, LaunchFailed };

// The claim's source pointer without control characters (below 32 and 127
// to 159) and surrounding white space.
[[nodiscard]] std::string sanitize_source_pointer(std::string_view text);

// The prompt of the import agent for the cleaned `source_pointer`.
[[nodiscard]] std::string import_prompt(std::string_view source_pointer);

// The body of a document-import failure notification for `message`.
[[nodiscard]] std::string import_failure_body(std::string_view message);

// Starts the import agent in a terminal: the requested runtime's registry
// entry (enabled), else the first enabled entry that can start a session.
[[nodiscard]] LeaseLaunchOutcome launch_import_agent(const WakeRuntimeContext& context, std::string_view source_pointer,
                                                     const std::optional<std::string>& requested_runtime,
                                                     const TerminalLauncher& launch);

// Starts the first-run agent in a terminal with the onboarding prompt.
[[nodiscard]] LeaseLaunchOutcome launch_onboarding_link_agent(const OnboardingLaunchSpec& spec,
                                                              const std::string& workspace_id,
                                                              const std::string& wake_id, const std::string& lease_id,
                                                              const TerminalLauncher& launch);

// The document-import agent task of a link naming `workspace_id` and `wake_id`.
void run_document_import_agent_task(const WakeRuntimeContext& context, const DocumentImportJobs& jobs,
                                    const LeaseTaskSettings& settings, const std::string& workspace_id,
                                    const std::string& wake_id);

// The onboarding-link agent task; it shares the onboarding wake state with
// the worker's onboarding pass (only one of them claims at a time).
void run_onboarding_link_agent_task(const WakeRuntimeContext& context, const OnboardingWakeJobs& jobs,
                                    const LeaseTaskSettings& settings, const std::string& workspace_id,
                                    const std::string& wake_id);

}  // namespace qm::tray::wake
