// The full re-parse of every planned TOML and YAML edit before it enters a
// plan: the editors keep the user's bytes with their own line-level code, and
// an independent parser then confirms that the result is still a document.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// The 1-based line and column (in characters of UTF-8) of the byte `at` of
// `text`; `at` is at most the text's size.
[[nodiscard]] std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t at);

// Nothing when `text` parses as a TOML document, else the parser's failure
// with the line and column where it starts ("line L, column C: message").
[[nodiscard]] std::optional<std::string> toml_parse_failure(std::string_view text);

// A TOML document's parse failure: the parser's message and the 1-based line
// and column where it starts (0 when not known).
struct TomlDocumentFailure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Nothing when `text` parses as a TOML document, else its failure. Every
// TOML parse of the program goes through here (a table header whose key
// starts with a byte no key can start with is refused before the parser sees
// it), so that no user's file can end the program.
[[nodiscard]] std::optional<TomlDocumentFailure> toml_document_failure(std::string_view text);

// The value at `keys` (table names from the root) of the TOML document
// `text`, whatever its spelling (table headers, dotted keys, inline tables),
// as a JSON value: tables as objects with their keys sorted, arrays, strings, booleans,
// numbers, dates and times as their text. Absent when a key is missing; the
// failure ("line L, column C: message") when the text does not parse.
[[nodiscard]] std::expected<std::optional<json::Value>, std::string> toml_document_value(
    std::string_view text, std::span<const std::string> keys);

// Nothing when the planned TOML text `after` parses, else its failure told in
// terms of the user's file `before`: a position in the part of the text the
// edit kept is the user's line ("line L, column C: message"); one in the text
// the edit writes is "line N of the file already defines [table], which the
// edit would define again: message" when a line of the user's defines the
// same table or key, else "in the text the edit writes after line N of the
// file: message" (or "at the start of the file"). No line past the user's
// file is ever named.
[[nodiscard]] std::optional<std::string> planned_toml_failure(const std::optional<std::string>& before,
                                                              std::string_view after);

// Nothing when `text` parses as a YAML document, else the parser's failure
// with the line and column where it starts.
[[nodiscard]] std::optional<std::string> yaml_parse_failure(std::string_view text);

// Plans `after` for `path` (whose current content is `before`) once it
// parses as TOML, or when it equals `before`; otherwise nothing is
// planned and the error is `InvalidConfig`: "the planned edit would corrupt
// the configuration (...); no file was changed", or, when `before` did not
// parse either, "the file does not parse as TOML (...); no file was changed".
[[nodiscard]] ClientConfigResult<void> plan_verified_toml_edit(ConfigPlan& plan, const std::string& path,
                                                               const std::optional<std::string>& before,
                                                               std::string after, std::string_view label,
                                                               bool is_private);

// The same for YAML: the result must pass the editor's subset check and
// parse as a YAML document.
[[nodiscard]] ClientConfigResult<void> plan_verified_yaml_edit(ConfigPlan& plan, const std::string& path,
                                                               const std::optional<std::string>& before,
                                                               std::string after, std::string_view label,
                                                               bool is_private);

// The refusal of the planned TOML text `after` for `path`, whose current
// content is `before`: nothing when it parses or changes nothing.
[[nodiscard]] std::optional<ClientConfigError> toml_edit_refusal(const std::string& path,
                                                                 const std::optional<std::string>& before,
                                                                 std::string_view after);

// The label and privacy of a header edit (`value` absent: a clear). The
// caller's `secret` flag, or an edit that carries a secret anyway (the set of
// a credential header, see `is_secret_bearing_header_edit`), gives
// "write secret-bearing configuration" and a private change; otherwise the
// header's own set or clear label, not private.
struct HeaderEditLabel {
  std::string label;
  bool is_private = false;
};
[[nodiscard]] HeaderEditLabel header_edit_label(std::string_view header_name, std::optional<std::string_view> value,
                                                bool secret);

}  // namespace qm
