/*
 * Turns the two words of a renderer's failure report into numbers and records the report if its
 * code is one the renderer may record. A word's number is its position in a fixed table, and the
 * same tables supply the list of expected words in the error text. Decoding comes before the
 * filter, so a malformed report is an error even when its code would be dropped.
 */
#include "desktop/bridge/diagnostic_report.hpp"

#include <array>

#include "desktop/common/dispatch.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/diagnostics/vocabulary.hpp"

namespace qm::tray::bridge {

namespace {

constexpr const auto& kCodes = diagnostics::kDiagnosticCodeWords;

// The position is the number that gets recorded, from `startup` 0 to `unknown` 10, so inserting or
// reordering words changes the meaning of the numbers.
constexpr std::array<std::string_view, 11> kOperations{
    "startup",      "renderer", "read",   "write",    "serve",   "events",
    "notification", "harness",  "update", "reporter", "unknown",
};

constexpr SignalComponent kRendererComponent = SignalComponent::renderer;

template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& words) {
  // Joins with commas and puts "or" before the last word: three words give "`a`, `b` or `c`", and
  // a single word stands alone.
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

template <std::size_t N>
std::expected<int, std::string> parse_word(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<int>(i);
  }
  return std::unexpected("unknown variant `" + std::string(word) + "`, expected one of " + expected_list(words));
}

}  // namespace

std::expected<int, std::string> parse_diagnostic_code(std::string_view word) { return parse_word(word, kCodes); }

std::expected<int, std::string> parse_diagnostic_operation(std::string_view word) {
  return parse_word(word, kOperations);
}

std::expected<int, std::string> decode_diagnostic_word(const json::Value& value, bool operation) {
  const auto parse = [operation](std::string_view word) {
    return operation ? parse_diagnostic_operation(word) : parse_diagnostic_code(word);
  };
  if (value.is_string()) return parse(value.as_string());
  if (value.is_object()) {
    const auto& object = value.as_object();
    // An empty object fails here too, so reading the first member below is valid.
    if (object.size() != 1) return std::unexpected(std::string("invalid type: map, expected map with a single key"));
    const auto& [word, inner] = *object.begin();
    // The word is checked before its value, so an unknown word with a value that is not null is
    // reported as an unknown word.
    auto number = parse(word);
    if (!number) return number;
    if (!inner.is_null()) return std::unexpected(std::string("invalid type: value, expected unit variant"));
    return number;
  }
  std::string_view found = "value";
  // Texts and objects have returned by now, so only the other kinds need a name for the message.
  switch (value.type()) {
    case json::Type::null:
      found = "null";
      break;
    case json::Type::boolean:
      found = "boolean";
      break;
    case json::Type::number:
      found = "number";
      break;
    case json::Type::array:
      found = "sequence";
      break;
    default:
      break;
  }
  return std::unexpected("invalid type: " + std::string(found) + ", expected string or map");
}

// Code 0 and codes 2 to 6 pass, six in all; 1 and everything from 7 up are dropped.
bool is_recorded_renderer_code(int code) { return (code >= 2 && code <= 6) || code == 0; }

std::expected<json::Value, std::string> report_diagnostic(shell::Application& app, const json::Value& code,
                                                          const json::Value& operation) {
  static constexpr std::string_view kCommand = "tray_report_diagnostic";
  const auto decoded_code = decode_diagnostic_word(code, false);
  if (!decoded_code) return std::unexpected(argument_error(kCommand, "code", decoded_code.error()));
  const auto decoded_operation = decode_diagnostic_word(operation, true);
  if (!decoded_operation) return std::unexpected(argument_error(kCommand, "operation", decoded_operation.error()));
  if (is_recorded_renderer_code(*decoded_code)) {
    // Without managed subsystems or a diagnostics sink the report is dropped, and the page gets
    // the same answer as for a recorded one.
    if (auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->diagnostics) {
      DiagnosticSignal signal;
      signal.component = kRendererComponent;
      signal.operation = *decoded_operation;
      signal.code = *decoded_code;
      signal.source_line = 0;
      subsystems->diagnostics->record_event(signal);
    }
  }
  return std::expected<json::Value, std::string>(std::in_place);
}

}  // namespace qm::tray::bridge
