// The help texts themselves are cut out of the built-in help text by cli/help.
#include "cli/commands/common/help.hpp"

#include "cli/help.hpp"

namespace qm::cli {

std::optional<CommandOutput> handle_help(const CommandCall& call) {
  const auto words = call.rest(1);
  if (words.empty()) return main_help_text();
  return print_help(words).value_or(unknown_command_output(words));
}

}  // namespace qm::cli
