// `skills list [--json]`: the skills the registry offers the workspace, with
// each coding tool's state, as the skills status document or a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The client keys of a skill object, in order.
inline constexpr std::string_view kSkillStatusClients[] = {"claude", "codex", "opencode", "grok", "hermes", "openclaw"};
// The keys of one client entry, in order.
inline constexpr std::string_view kSkillClientEntryKeys[] = {
    "state",        "registry_state",          "installed",      "update_available", "pending_intent",
    "local_origin", "reconciliation_required", "failure_reason", "pinned",           "tool_detected"};

// One client entry of a skill.
[[nodiscard]] json::Object skill_client_entry(std::string_view slug, std::string_view client,
                                              std::string_view registry_state,
                                              const std::optional<std::string>& content_hash,
                                              const std::optional<std::string>& failure_reason, std::string_view source,
                                              bool tool_detected);

// Nothing for a 2xx status; else the registry's error line (exit code 1).
[[nodiscard]] std::optional<CommandOutput> skill_registry_error_text(std::uint16_t status,
                                                                     const std::optional<std::string>& environment);

// The skills status document of a registry `listing` (already checked).
[[nodiscard]] std::string skills_status_document(std::string_view listing, std::string_view api_base,
                                                 std::string_view workspace, const std::vector<bool>& detected);

// The skills status document fetched from the registry, or the error.
[[nodiscard]] CommandOutput collect_skills_status(bool refresh_forbidden);

// `skills list` with the words after it.
[[nodiscard]] CommandOutput cmd_skills_list(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The `skills list` row.
[[nodiscard]] std::optional<CommandOutput> handle_skills_list(const CommandCall& call);

}  // namespace qm::cli
