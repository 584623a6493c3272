// The help texts themselves are cut out of the built-in help text by cli/help.
#include "cli/commands/common/help.hpp"

#include "cli/help.hpp"

namespace qm::cli {

std::optional<CommandOutput> handle_help(const CommandCall& call) {
  const auto words = call.rest(1);
  if (words.empty()) return main_help_text();
  if (auto help = print_help(words)) return std::move(*help);
  // A topic that does not exist is not a command that does not exist: say
  // so, and point at the list instead of printing it whole.
  std::string typed;
  for (const std::string_view word : words) typed += (typed.empty() ? "" : " ") + std::string(word);
  return usage_error("error: no help topic '" + typed + "'; run 'quillmesh help' for the list of commands\n");
}

}  // namespace qm::cli
