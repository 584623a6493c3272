// Text primitives of the TOML table editor: lines, comments, table spans and
// header paths, keys and strings, and the replacement of one `key = value`
// line. The editor works line by line so that everything it does not own
// stays byte for byte; the full TOML parse happens only to verify a result.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The end marker line of the managed block; inside a TOML file it fences the
// tables of the block, so that lines of those tables go before it.
inline constexpr std::string_view kTomlBlockEndMarker = "# <<< quill-mesh devkit (managed) <<<";

// Byte offsets of a table: the start of its header line and the start of the
// next table header line (or the end of the text).
struct TableSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TableSpan&, const TableSpan&) = default;
};

// The line ending of a file: "\r\n" when the text holds a CRLF pair anywhere, else "\n".
[[nodiscard]] std::string_view toml_newline(std::string_view text);

// True for tab, line feed, form feed, carriage return and space.
[[nodiscard]] bool is_toml_byte_space(char c);

// `text` without byte white space at either end.
[[nodiscard]] std::string_view trim_toml_bytes(std::string_view text);

// The lines of `text`, each with its own ending ("\r\n", "\n" or none).
[[nodiscard]] std::vector<std::string_view> split_lines_keep_endings(std::string_view text);

// The part of `line` before its first "#" outside a string (not trimmed).
[[nodiscard]] std::string_view strip_toml_comment(std::string_view line);

// The span of the first table whose header line, trimmed, is exactly
// `header_line` (for example "[mcp_servers.quill-mesh]").
[[nodiscard]] std::optional<TableSpan> find_toml_table_span(std::string_view text, std::string_view header_line);

// The keys of a table header line, or nothing when `line` is not a plain
// table header (array-of-tables headers are refused).
[[nodiscard]] std::optional<std::vector<std::string>> parse_toml_table_header(std::string_view line);

// A bare or quoted key, or nothing.
[[nodiscard]] std::optional<std::string> parse_toml_key(std::string_view text);

// A literal or basic string decoded, or the error text.
[[nodiscard]] std::expected<std::string, std::string> parse_toml_string(std::string_view text);

// `text` as a TOML basic string (JSON string quoting).
[[nodiscard]] std::string toml_quote(std::string_view text);

// `section` (a table's text) with the line of `key` replaced by
// `replacement`, removed (no replacement), or added at the table's end (just
// before the managed block's end marker line when the table holds it).
[[nodiscard]] std::string set_toml_key_line(std::string_view section, std::string_view key,
                                            std::optional<std::string_view> replacement, std::string_view newline);

// True when `text` ends with an empty line: two line feeds or two CRLF pairs.
[[nodiscard]] bool ends_with_blank_line(std::string_view text);

// The text offset of the first of `lines` that is the managed block's end
// marker line; `first_offset` is the offset of `lines[0]` in the text.
[[nodiscard]] std::optional<std::size_t> find_block_end_marker_line(const std::vector<std::string_view>& lines,
                                                                    std::size_t first_offset);

// `line` without its ending: one line feed, then one carriage return.
[[nodiscard]] std::string_view toml_line_body(std::string_view line);

}  // namespace qm
