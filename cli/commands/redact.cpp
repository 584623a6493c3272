// The redact command.
#include "cli/commands/redact.hpp"

#include <string>

#include "cli/output.hpp"
#include "cli/stdin_text.hpp"
#include "core/base/json.hpp"
#include "core/redaction/redaction.hpp"

namespace qm::cli {

// Writes its own output and returns the exit code. The arguments are refused before standard input
// is read, so a wrong call does not wait for input.
int run_redact(std::size_t word_count) {
  if (word_count > 0) return emit_command_output(usage_error("redact does not accept arguments\n"));
  std::string input;
  // A failed read and invalid UTF-8 end alike: exit code 1 and no part of the input echoed.
  if (read_standard_input(input) != StdinRead::ok || !json::is_valid_utf8(input)) {
    return emit_command_output(
        CommandOutput{.stdout_text = {}, .stderr_text = "redact could not read standard input\n", .exit_code = 1});
  }
  return emit_command_output(
      CommandOutput{.stdout_text = redact_owned_text(std::move(input)), .stderr_text = {}, .exit_code = 0});
}

// The text has already been emitted by `run_redact`, so only the exit code is passed on; filling
// in the texts here would print them twice. One is subtracted for the command word itself.
std::optional<CommandOutput> handle_redact(const CommandCall& call) {
  return CommandOutput{.stdout_text = {}, .stderr_text = {}, .exit_code = run_redact(call.args.size() - 1)};
}

}  // namespace qm::cli
