// The subcommands of the group are not in this build yet.
#include "cli/commands/workspace/workspace.hpp"

#include "cli/help.hpp"

namespace qm::cli {

std::optional<CommandOutput> handle_workspace_usage(const CommandCall& call) {
  // Typed alone, the family answers as the other families do: a usage error
  // with its own topic (help for it, asked for, is on standard output).
  auto help = print_help(call.args);
  if (!help) return unknown_command_output(call.args);
  return usage_error("error: workspace needs a subcommand\n" + help->stdout_text);
}

}  // namespace qm::cli
