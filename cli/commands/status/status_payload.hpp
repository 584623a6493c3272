// The machine-readable forms of `status`: the full payload of `status --json`
// and the environment projection of `status --json --env`, with the pieces
// the text report shares (the problem flag and the advice texts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/common/json_output.hpp"
#include "cli/output.hpp"
#include "core/agents/registry_divergence.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The members of the `status --json` payload, in order.
inline constexpr std::string_view kStatusPayloadKeys[] = {"schema",
                                                          "connected",
                                                          "url",
                                                          "workspace",
                                                          "auth",
                                                          "authentication",
                                                          "skill_version",
                                                          "bridge_version",
                                                          "installation_owner",
                                                          "autoupdate",
                                                          "telemetry",
                                                          "protocol_diagnostic",
                                                          "clients",
                                                          "environment_status",
                                                          "workspace_status",
                                                          "tray_status",
                                                          "state_dir",
                                                          "wake_runtimes"};

// The members of one client object of the payload, in order.
inline constexpr std::string_view kStatusClientKeys[] = {"identity", "protocol", "cli",        "skill",
                                                         "guidance", "mcp",      "hub_skills", "credential"};

// What sets the exit code of `status` and `status --json` to 1.
struct StatusProblems {
  bool drift = false;
  int workspace_exit_code = 0;
  bool workspace_unhealthy = false;  // the workspace report's "healthy" is false
  bool tray_broken = false;          // the tray status "health" is "broken"
  bool no_state_dir = false;
  bool divergent_registries = false;
  // A chosen tool's bearer is missing or not the live grant.
  bool tool_without_credential = false;
  // A check the command's limit cut: the report cannot say all is well.
  bool not_checked = false;
  [[nodiscard]] bool any() const {
    return drift || workspace_exit_code == 1 || workspace_unhealthy || tray_broken || no_state_dir ||
           divergent_registries || tool_without_credential || not_checked;
  }
};

// "environment", "config_dir", "home" or "account_home": where the state
// directory of `divergence` comes from.
[[nodiscard]] std::string_view state_dir_source_word(const RuntimeRegistryDivergence& divergence);

// The advice of a workspace report that could not verify the selector: the
// wrong-environment sentence for that failure, else the sign-in advice.
[[nodiscard]] std::string workspace_unverified_remediation(const std::optional<CredentialFailure>& failure);

// The working directory for the enable command of `runtime`: the parent of
// its executable when that exists, else `state_dir`.
[[nodiscard]] std::string runtime_enable_directory(const DetectedRuntime& runtime, const std::string& state_dir);

// The `fallback` outcome word of a decision-table branch: "accepted",
// "rejected" or "not_attempted".
[[nodiscard]] std::string_view fallback_outcome_word(std::string_view branch);

// `status --json`: the payload with the problem flag as its exit code, or the
// plain-text error of a rejected client selection (exit code 2).
[[nodiscard]] CommandOutput status_json_payload(bool refresh_forbidden);

// `status --json --env`: the redacted environment status, exit code 1 on drift.
[[nodiscard]] CommandOutput status_env_projection();

}  // namespace qm::cli
