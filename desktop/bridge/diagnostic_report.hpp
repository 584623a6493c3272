// The front end's reports of its own failures: a code word and an operation
// word, each sent as a JSON text or as a one-member object whose value is
// null. Six of the codes are recorded; the others are accepted and dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray::bridge {

// The number of a code word (`startup_failed` 0 ... `renderer_unresponsive` 16),
// or a text naming the word and listing the expected ones.
[[nodiscard]] std::expected<int, std::string> parse_diagnostic_code(std::string_view word);
// The number of an operation word (`startup` 0 ... `unknown` 10), likewise.
[[nodiscard]] std::expected<int, std::string> parse_diagnostic_operation(std::string_view word);

// Decodes the value stored under `code` (or, with `operation` true, under
// `operation`): the number, or the decoder's description of the mismatch.
[[nodiscard]] std::expected<int, std::string> decode_diagnostic_word(const json::Value& value, bool operation);

// Whether a renderer report with `code` reaches the diagnostics sink.
[[nodiscard]] bool is_recorded_renderer_code(int code);

// The body of `tray_report_diagnostic`: decodes both words (an argument error
// names the key), records the report when its code is one of the six, answers null.
[[nodiscard]] std::expected<json::Value, std::string> report_diagnostic(shell::Application& app,
                                                                        const json::Value& code,
                                                                        const json::Value& operation);

}  // namespace qm::tray::bridge
