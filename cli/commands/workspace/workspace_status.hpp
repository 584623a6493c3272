// The workspace status document: the selector verdict of the manifest and of
// every tool, which `status --json --workspace` prints.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/commands/common/json_output.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The command output, and the credential failure when discovery could not
// resolve the session.
struct WorkspaceStatusOutput {
  CommandOutput output;
  std::optional<CredentialFailure> credential_failure;
};

// The workspace status document of the connection; exit code 1 when the
// report is not healthy.
[[nodiscard]] WorkspaceStatusOutput workspace_status_report(bool refresh_forbidden);

// The row handler of `status`: `cmd_status` with the words after `status`.
[[nodiscard]] std::optional<CommandOutput> handle_status(const CommandCall& call);

}  // namespace qm::cli
