// The setup status command.
#include "cli/commands/setup/setup_status.hpp"

#include <string>

#include "cli/commands/setup/setup.hpp"
#include "core/setup/setup_status.hpp"

namespace qm::cli {

// Answers `setup status`: refuses any word but `--json`, then gathers the status document once and
// returns it as JSON or as text.
CommandOutput cmd_setup_status_command(const std::vector<std::string_view>& words) {
  // Found before the loop, so the error for `foo --json` also takes the JSON setting.
  const bool json = has_word(words, "--json");
  for (const std::string_view word : words) {
    if (word == "--json") continue;
    return setup_error_output(json, "invalid_arguments", "unknown flag for setup status: " + std::string(word), false,
                              2, json::Object{});
  }
  const json::Object document = cmd_setup_status();
  // setup_status_findings() runs for text output only.
  return setup_json_output(json, json::Value(document),
                           json ? std::string() : setup_status_text(document, setup_status_findings()));
}

std::optional<CommandOutput> handle_setup_status(const CommandCall& call) {
  return cmd_setup_status_command(call.rest(2));
}

}  // namespace qm::cli
