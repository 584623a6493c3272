// Only `setup` answers a missing or unknown subcommand itself; the other
// groups leave such command lines to the unknown-command answer.
#include "cli/commands/setup/setup.hpp"

#include "core/setup/setup_apply.hpp"

#include <malloc.h>

#include <string>

#include "cli/commands/common/json_output.hpp"
#include "core/redaction/redaction.hpp"
#include "core/setup/setup_record.hpp"

namespace qm::cli {

// The settings hold for the whole process and affect later allocations, so call this before the
// large texts are read. The results of `mallopt` are ignored because a refused setting costs
// speed, not correctness.
void keep_large_texts_on_the_heap() {
  // 32 MiB is the allocator's upper bound for the mapping threshold on 64-bit
  // systems; larger blocks still get a mapping of their own.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::optional<CommandOutput> handle_setup_usage(const CommandCall& call) {
  // The first word is the group itself, so a size of 1 means no subcommand; this test also keeps
  // the `args[1]` access below in range.
  if (call.args.size() < 2) return usage_error("error: setup needs a subcommand: status | plan | apply\n");
  std::string message = "error: unknown setup command: ";
  message += call.args[1];
  message += '\n';
  return usage_error(std::move(message));
}

// The other error builders here end in this overload. Text is redacted on the spot, while the JSON
// form is printed as `setup_error_envelope` builds it, so redaction of that form belongs there.
CommandOutput setup_error_output(const SetupFailure& failure) {
  CommandOutput out;
  out.exit_code = failure.exit_code;
  if (failure.json) {
    out.stdout_text = to_pretty_json_line(json::Value(setup_error_envelope(failure)));
  } else {
    out.stderr_text = "error: " + redact_text(failure.message) + "\n";
  }
  return out;
}

CommandOutput setup_error_output(bool json, std::string_view code, std::string_view message, bool retryable,
                                 std::int32_t exit_code, const json::Object& details) {
  // The views are copied into owned strings, so the failure does not depend on the caller's
  // buffers.
  return setup_error_output(SetupFailure{.json = json,
                                         .code = std::string(code),
                                         .message = std::string(message),
                                         .retryable = retryable,
                                         .exit_code = exit_code,
                                         .details = details});
}

CommandOutput setup_failure_output(bool json, std::string_view code, std::string_view message, bool retryable,
                                   std::int32_t exit_code) {
  return setup_error_output(json, code, message, retryable, exit_code, json::Object{});
}

CommandOutput setup_refusal_output(bool json, std::string_view code, std::string_view message) {
  return setup_error_output(json, code, message, false, 2, json::Object{});
}

CommandOutput setup_json_output(bool json, const json::Value& value, std::string_view text) {
  CommandOutput out;
  // Both branches redact, so callers pass raw values; under `json` the `text` argument is ignored.
  out.stdout_text = json ? to_pretty_json_line(redact_json_value(value)) : redact_text(text);
  return out;
}

void name_tools_left_out(CommandOutput& out, const SetupOptions& options) {
  // A line put before the JSON would make standard output unparsable, so that form is left alone.
  if (options.json || options.left_out_not_installed.empty()) return;
  // Goes in front of whatever is there; for a text-form error, whose message is on standard error,
  // it becomes the whole of standard output.
  out.stdout_text.insert(0, left_out_not_installed_line("--clients", options.left_out_not_installed) + "\n");
}

}  // namespace qm::cli
