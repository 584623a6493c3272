// Only `setup` answers a missing or unknown subcommand itself; the other
// groups leave such command lines to the unknown-command answer.
#include "cli/commands/setup.hpp"

#include <string>

namespace qm::cli {

std::optional<CommandOutput> handle_setup_usage(const CommandCall& call) {
  if (call.args.size() < 2) return usage_error("error: setup needs a subcommand: status | plan | apply\n");
  std::string message = "error: unknown setup command: ";
  message += call.args[1];
  message += '\n';
  return usage_error(std::move(message));
}

}  // namespace qm::cli
