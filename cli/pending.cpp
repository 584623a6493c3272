// The pending list is read from the command table: each later area clears
// the `pending` of its rows when its handlers land.
#include "cli/pending.hpp"
#include "cli/commands/common/json_output.hpp"

#include <algorithm>
#include <string>

#include "cli/command_table.hpp"

namespace qm::cli {

std::vector<std::string_view> pending_commands() {
  std::vector<std::string_view> names;
  for (const CommandRow& row : command_table()) {
    if (!row.pending.empty() && std::find(names.begin(), names.end(), row.pending) == names.end()) {
      names.push_back(row.pending);
    }
  }
  return names;
}

bool is_pending_command(std::string_view command_words) {
  return std::any_of(command_table().begin(), command_table().end(),
                     [&](const CommandRow& row) { return row.pending == command_words && !row.pending.empty(); });
}

CommandOutput pending_output(std::string_view command_words, bool json) {
  std::string message = "error: `";
  message += command_words;
  message += "` is not available in this build yet";
  if (!json) {
    message += '\n';
    return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = 1};
  }
  json::Object envelope;
  envelope.push_back("error", message);
  envelope.push_back("code", "not_available");
  envelope.push_back("exit_code", 1);
  return CommandOutput{.stdout_text = to_pretty_json_line(envelope), .stderr_text = {}, .exit_code = 1};
}

CommandOutput pending_output_for(std::string_view command_words, const std::vector<std::string_view>& args) {
  return pending_output(command_words, has_word(args, "--json"));
}

}  // namespace qm::cli
