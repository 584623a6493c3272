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

// One line of a TOML text as `scan_toml_lines` sees it.
struct TomlLine {
  // The line with its ending.
  std::string_view text;
  // Offset of the line in the scanned text, and its 0-based index.
  std::size_t offset = 0;
  std::size_t index = 0;
  // The line begins inside a multi-line string or a multi-line array or
  // inline table of an earlier line: it holds no header and no key.
  bool continued = false;
  // The statement of this line goes on into the next line.
  bool continues = false;
  // Bytes of `text` before its comment (or before its ending when it has none).
  std::size_t code_size = 0;

  // `text` before its comment.
  [[nodiscard]] std::string_view code() const { return text.substr(0, code_size); }
};

// The lines of `text` with the quoting state of each: single- and multi-line
// basic and literal strings, comments, and arrays or inline tables that span
// lines. Every line-level reader of TOML text goes through this one scan, so
// that nothing inside a string is ever taken for a table, a key or a comment.
[[nodiscard]] std::vector<TomlLine> scan_toml_lines(std::string_view text);

// Where the bytes `wanted` occur in `text` outside strings (basic, literal
// and their multi-line forms), and whether a string is still open at its end.
struct TomlUnquotedScan {
  std::vector<std::size_t> positions;
  bool open_string = false;
};
[[nodiscard]] TomlUnquotedScan find_toml_unquoted(std::string_view text, char wanted);

// The index of the last line of the statement that starts at `lines[first]`.
[[nodiscard]] std::size_t toml_statement_last_line(const std::vector<TomlLine>& lines, std::size_t first);

// Whether `line` starts a table or array-of-tables header.
[[nodiscard]] bool is_toml_header_line(const TomlLine& line);

// The key path of the `key = value` statement that starts at `line`, or
// nothing for a header, a blank or comment line, a continued line or a line
// that holds no readable key.
[[nodiscard]] std::optional<std::vector<std::string>> toml_line_key(const TomlLine& line);

// The trimmed value text after the "=" of the statement that starts at
// `line` (its first line only, without the comment).
[[nodiscard]] std::string_view toml_line_value(const TomlLine& line);

// `path` as a table header line: bare keys where they may be bare, quoted
// otherwise ("[mcp_servers.quill-mesh]").
[[nodiscard]] std::string format_toml_table_header(const std::vector<std::string>& path);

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

// The part of `line` before its first "#" outside a string (not trimmed); the
// line is read as the start of a statement.
[[nodiscard]] std::string_view strip_toml_comment(std::string_view line);

// The span of the first table whose header names the same table as
// `header_line` (for example "[mcp_servers.quill-mesh]"): spaces around the
// keys, quoted keys and a comment after the header do not matter. Lines inside
// multi-line strings and arrays are never headers.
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

// `section` (a table's text) with the statement of `key` (all its lines)
// replaced by `replacement`, removed (no replacement), or added at the
// table's end (just before the managed block's end marker line when the
// table holds it).
[[nodiscard]] std::string set_toml_key_line(std::string_view section, std::string_view key,
                                            std::optional<std::string_view> replacement, std::string_view newline);

// True when `text` ends with an empty line: two line feeds or two CRLF pairs.
[[nodiscard]] bool ends_with_blank_line(std::string_view text);

// The text offset of the first line of `section` that is the managed
// block's end marker line (never one inside a multi-line string);
// `first_offset` is the offset of `section` in the text.
[[nodiscard]] std::optional<std::size_t> find_block_end_marker_line(std::string_view section, std::size_t first_offset);

// `line` without its ending: one line feed, then one carriage return.
[[nodiscard]] std::string_view toml_line_body(std::string_view line);

}  // namespace qm
