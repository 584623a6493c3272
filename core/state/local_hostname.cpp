// The machine label from `hostname -s` or HOSTNAME.
#include "core/state/local_hostname.hpp"

#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"

namespace qm {
namespace {

// The ranges are spelled out, so the locale has no say. Each byte of a non-ASCII character fails
// every test, which drops the character whole.
bool is_label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The trimmed standard output of a successful `hostname -s`, when not empty.
std::optional<std::string> hostname_program_output() {
  ProcessSpec spec;
  spec.program = "hostname";
  spec.args = {"-s"};
  spec.capture_stderr = false;
  spec.timeout = kHostnameTimeout;
  const auto result = run_process(spec);
  // A program that could not be run and one that ended without success look the same to the
  // caller, which then turns to HOSTNAME.
  if (!result || !result->success()) return std::nullopt;
  const std::string text = lossy_utf8(result->out);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string machine_label_from(std::optional<std::string_view> candidate) {
  std::string label;
  if (candidate) {
    for (const char c : *candidate) {
      if (!is_label_char(c)) continue;
      label.push_back(c);
      // Dropped characters do not count towards the cap.
      if (label.size() == kMachineLabelMaxChars) break;
    }
  }
  return label.empty() ? std::string("unknown") : label;
}

std::string local_hostname() {
  // Any non-empty output settles the label: if it holds only refused characters, the result is
  // "unknown" and HOSTNAME is not consulted.
  if (auto out = hostname_program_output()) return machine_label_from(*out);
  if (auto var = non_empty_utf8_var("HOSTNAME")) return machine_label_from(*var);
  return machine_label_from(std::nullopt);
}

}  // namespace qm
