// The desktop wake claims: `onboarding wake claim|ack|claim-failure` and
// `document-import wake claim|ack`, each one POST to the service's desktop API.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// Row handlers: the words after the three command words and the refresh guard.
[[nodiscard]] std::optional<CommandOutput> handle_onboarding_wake_claim(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_onboarding_wake_ack(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_onboarding_wake_claim_failure(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_document_import_wake_claim(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_document_import_wake_ack(const CommandCall& call);

// `protocol-diagnostic --json`: the MCP protocol diagnostic record as pretty JSON.
[[nodiscard]] std::optional<CommandOutput> handle_protocol_diagnostic(const CommandCall& call);

}  // namespace qm::cli
