// The subcommands of the group are not in this build yet.
#include "cli/commands/workspace/workspace.hpp"

#include "cli/help.hpp"

namespace qm::cli {

std::optional<CommandOutput> handle_workspace_usage(const CommandCall& call) {
  return print_help(call.args).value_or(unknown_command_output(call.args));
}

}  // namespace qm::cli
