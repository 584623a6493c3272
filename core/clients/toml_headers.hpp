// HTTP headers of a TOML MCP entry (Codex `http_headers`, Grok `headers`) in
// all three forms TOML allows: an inline table, dotted keys, or a sub-table.
// Readers accept all three; the editor changes one header at a time and
// keeps every other byte of the file.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/edit/toml_table.hpp"

namespace qm {

// A header's value as read: a string, a boolean or a number (its text).
using HeaderValue = std::variant<std::string, bool, json::Number>;

// One header line found in a table: the name, the value, the index of the
// line and its byte range (with the line ending) within the scanned text.
struct HeaderEntry {
  std::string name;
  HeaderValue value;
  std::size_t line_index = 0;
  std::size_t line_start = 0;
  std::size_t line_end = 0;
};

// The headers of one entry in the order first seen; names compare exactly. A
// name given again keeps its first position and takes the later value.
class HeaderMap {
 public:
  void set(std::string name, HeaderValue value);
  [[nodiscard]] const HeaderValue* find(std::string_view name) const;
  // The value of `name` when it is a string.
  [[nodiscard]] std::optional<std::string> string_value(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, HeaderValue>>& entries() const { return m_entries; }
  [[nodiscard]] bool empty() const { return m_entries.empty(); }
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }

 private:
  std::vector<std::pair<std::string, HeaderValue>> m_entries;
};

// The inline header table of an entry's table: the headers and the line
// that holds them (index and byte range within the table's text).
struct InlineHeaderTable {
  HeaderMap headers;
  std::size_t line_index = 0;
  std::size_t line_start = 0;
  std::size_t line_end = 0;
};

// A header value: a quoted string, "true" or "false", or a JSON number; else
// "unsupported <key> value".
[[nodiscard]] std::expected<HeaderValue, std::string> parse_header_value(std::string_view text,
                                                                         std::string_view table_key);

// One entry of an inline table between its separators: byte range of its
// trimmed text within the scanned text.
struct InlineTableEntry {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The entries of the inside of an inline table, split at commas outside
// strings; empty entries are dropped. `base` is the offset of `inside` in the
// scanned text. An open string gives "unterminated string in <key>".
[[nodiscard]] std::expected<std::vector<InlineTableEntry>, std::string> split_inline_table_entries(
    std::string_view inside, std::size_t base, std::string_view table_key);

// The `key = { ... }` line of an entry's table, or nothing when there is none.
[[nodiscard]] std::expected<std::optional<InlineHeaderTable>, std::string> read_inline_header_table(
    std::string_view table_text, std::string_view table_key);

// The `key.Name = value` lines of an entry's table.
[[nodiscard]] std::expected<std::vector<HeaderEntry>, std::string> read_dotted_header_keys(std::string_view table_text,
                                                                                           std::string_view table_key);

// The `Name = value` lines of a header sub-table (its header line first).
[[nodiscard]] std::expected<std::vector<HeaderEntry>, std::string> read_header_subtable_entries(
    std::string_view subtable_text, std::string_view table_key);

// The spans of every `[<entry path>.<key>]` sub-table in the file's text.
[[nodiscard]] std::expected<std::vector<TableSpan>, std::string> find_header_subtable_spans(
    std::string_view text, std::string_view table_header_line, ClientKind kind);

// The headers of the entry whose table header line is `table_header_line`:
// absent when the entry has none; an error text when they are defined twice
// or cannot be read.
[[nodiscard]] std::expected<std::optional<HeaderMap>, std::string> read_toml_entry_headers(
    std::string_view text, std::string_view table_header_line, ClientKind kind);

// `key = { "Name" = "value" }`.
[[nodiscard]] std::string format_inline_header_line(std::string_view table_key, std::string_view name,
                                                    std::string_view value);

// The entry's table text with one header set (`value`) or cleared, in the
// inline table or dotted keys; new headers become an inline table.
[[nodiscard]] std::expected<std::string, std::string> edit_table_headers(std::string_view table_text, ClientKind kind,
                                                                         std::string_view name,
                                                                         std::optional<std::string_view> value,
                                                                         std::string_view newline);

// The header sub-table's text with one header set or cleared.
[[nodiscard]] std::expected<std::string, std::string> edit_header_subtable(std::string_view subtable_text,
                                                                           std::string_view table_key,
                                                                           std::string_view name,
                                                                           std::optional<std::string_view> value,
                                                                           std::string_view newline);

// Plans the set (`value`) or clear of header `name` in the TOML entry whose
// table header line is `table_header_line` (for example
// "[mcp_servers.quill-mesh]"). A first header is written as an inline table
// for Codex and as a sub-table for Grok. `secret` makes the edit private.
[[nodiscard]] ClientConfigResult<void> plan_toml_entry_header(ConfigPlan& plan, ClientKind kind,
                                                              const std::string& path,
                                                              std::string_view table_header_line, std::string_view name,
                                                              std::optional<std::string_view> value, bool secret);

}  // namespace qm
