// The redact command.
#include "cli/commands/redact.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/output.hpp"
#include "core/base/json.hpp"
#include "core/redaction/redaction.hpp"

namespace qm::cli {

int run_redact(std::size_t word_count) {
  if (word_count > 0) return emit_command_output(usage_error("redact does not accept arguments\n"));
  std::string input;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return emit_command_output(
          CommandOutput{.stdout_text = {}, .stderr_text = "redact could not read standard input\n", .exit_code = 1});
    }
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  if (!json::is_valid_utf8(input)) {
    return emit_command_output(
        CommandOutput{.stdout_text = {}, .stderr_text = "redact could not read standard input\n", .exit_code = 1});
  }
  return emit_command_output(CommandOutput{.stdout_text = redact_text(input), .stderr_text = {}, .exit_code = 0});
}

std::optional<CommandOutput> handle_redact(const CommandCall& call) {
  return CommandOutput{.stdout_text = {}, .stderr_text = {}, .exit_code = run_redact(call.args.size() - 1)};
}

}  // namespace qm::cli
