// The result every command returns (standard output, standard error, exit
// code), its printer, the report-line builders that give human output its
// uniform look, and the per-thread output capture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::cli {

// Exit codes of the command-line program.
enum class ExitCode : std::int32_t {
  success = 0,
  failure = 1,
  usage = 2,
  // `env use`: staging refused, or its credential not obtained or stored.
  staging_refused = 3,
};

// One command run: what it wants on standard output and standard error, in
// order, and its exit code (0 success, 1 failure, 2 usage error).
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// A usage error: empty standard output, `message` (which ends in a line feed)
// on standard error, exit code 2.
[[nodiscard]] CommandOutput usage_error(std::string message);

// Writes all of `output.stdout_text` to standard output in one write, then all
// of `output.stderr_text` to standard error; write failures are ignored.
// Returns the exit code.
std::int32_t emit_command_output(CommandOutput output);

// Report-line builders; each appends the prefix, the message and "\n".
void push_ok_line(CommandOutput& output, std::string_view message);     // "  ok   " to stdout
void push_error_line(CommandOutput& output, std::string_view message);  // "error: " to stderr
void push_warn_line(CommandOutput& output, std::string_view message);   // "  warn " to stderr
void push_detail_line(std::string& buffer, std::string_view message);   // two spaces
void push_line(std::string& buffer, std::string_view message);          // no prefix

// Writes `text` and "\n" to standard output (or standard error) at once;
// a failed write is ignored.
void print_stdout_line(std::string_view text);
void print_stderr_line(std::string_view text);

// Starts capturing on the calling thread with an empty list, dropping any
// earlier list of this thread.
void begin_output_capture();
// Whether a capture is active on the calling thread.
[[nodiscard]] bool output_capture_active();
// Records a copy of `text` when a capture is active on this thread; never prints.
void capture_output_line(std::string_view text);
// Ends capturing on this thread and returns the lines in order (empty when
// no capture was active).
[[nodiscard]] std::vector<std::string> take_output_capture();

// Whether any of `words` is exactly `word`.
[[nodiscard]] bool has_word(const std::vector<std::string_view>& words, std::string_view word);

// Whether `option` is one of `words` before the first "--", which ends the
// options: every word after it is an operand, whatever it looks like.
[[nodiscard]] bool has_option(const std::vector<std::string_view>& words, std::string_view option);

}  // namespace qm::cli
