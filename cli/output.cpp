// Command results and their printing.
#include "cli/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/base/fs/paths.hpp"

namespace qm::cli {
namespace {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; gives
// up silently on any other failure.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

thread_local std::optional<std::vector<std::string>> t_capture;

}  // namespace

CommandOutput usage_error(std::string message) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = 2};
}

std::int32_t emit_command_output(CommandOutput output) {
  write_all(STDOUT_FILENO, output.stdout_text);
  write_all(STDERR_FILENO, output.stderr_text);
  return output.exit_code;
}

void push_ok_line(CommandOutput& output, std::string_view message) {
  output.stdout_text += "  ok   ";
  push_line(output.stdout_text, message);
}

void push_error_line(CommandOutput& output, std::string_view message) {
  output.stderr_text += "error: ";
  push_line(output.stderr_text, message);
}

void push_warn_line(CommandOutput& output, std::string_view message) {
  output.stderr_text += "  warn ";
  push_line(output.stderr_text, message);
}

void push_detail_line(std::string& buffer, std::string_view message) {
  buffer += "  ";
  push_line(buffer, message);
}

void push_line(std::string& buffer, std::string_view message) {
  buffer += message;
  buffer += '\n';
}

void print_stdout_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDOUT_FILENO, line);
}

void print_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDERR_FILENO, line);
}

void begin_output_capture() { t_capture.emplace(); }

bool output_capture_active() { return t_capture.has_value(); }

void capture_output_line(std::string_view text) {
  if (t_capture) t_capture->emplace_back(text);
}

std::vector<std::string> take_output_capture() {
  std::vector<std::string> lines;
  if (t_capture) lines = std::move(*t_capture);
  t_capture.reset();
  return lines;
}

bool has_word(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has_option(const std::vector<std::string_view>& words, std::string_view option) {
  const auto end = std::find(words.begin(), words.end(), std::string_view("--"));
  return std::find(words.begin(), end, option) != end;
}

}  // namespace qm::cli
