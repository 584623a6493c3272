// The YAML block editor: a subset check, a block-mapping scanner over byte
// ranges of lines, scalar reading and quoting, the edit of one scalar line and
// the locator of an MCP server entry. Files are never loaded into a document
// model; every edit replaces one byte range and keeps the rest byte for byte.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/edit/config_plan.hpp"

namespace qm {

// One key of a block mapping, with the byte offsets of its lines.
struct YamlBlockEntry {
  // The key text; a quoted key decoded.
  std::string key;
  // The inline value without its comment, trimmed; empty for a nested block.
  std::string value;
  // Start of the key line.
  std::size_t entry_start = 0;
  // Just after the key line's line feed (or the end of the scanned range).
  std::size_t key_line_end = 0;
  // Just after the last nested line that is neither blank nor a comment
  // (the lines of a block scalar count whatever they hold, and with keep
  // chomping its trailing empty lines too); `key_line_end` when there is none.
  std::size_t entry_end = 0;

  friend bool operator==(const YamlBlockEntry&, const YamlBlockEntry&) = default;
};

// A byte range `start`..`end` of a text and the text that replaces it;
// an insertion has `start == end`.
struct TextEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;

  friend bool operator==(const TextEdit&, const TextEdit&) = default;
};

// A message of the YAML editor; callers wrap it into an invalid-config error.
using YamlResult = std::expected<std::string, std::string>;

// The bytes as text when they stay inside the accepted YAML subset, else the
// message that names the first problem.
[[nodiscard]] std::expected<std::string, std::string> validate_yaml_shape(std::string_view bytes);

// The part of `line` before its comment: a "#" after white space, outside a
// quoted scalar (a quotation mark opens one only where a scalar starts).
[[nodiscard]] std::string_view strip_yaml_comment(std::string_view line);

// A mapping key line split into the key and the rest after its colon.
struct YamlKeySplit {
  // The key; for a quoted key the text between the quotes, not decoded.
  std::string_view key;
  std::string_view rest;
  // '"' or '\'' for a quoted key, else NUL.
  char quote = '\0';
};
// The key and the rest of `line`, or nothing when it is not a mapping key line.
[[nodiscard]] std::optional<YamlKeySplit> split_mapping_key(std::string_view line);

// The keys at indentation `indent` of the block `start`..`end` of `text`, in text order.
[[nodiscard]] std::expected<std::vector<YamlBlockEntry>, std::string> parse_yaml_block_entries(std::string_view text,
                                                                                               std::size_t start,
                                                                                               std::size_t end,
                                                                                               std::size_t indent);

// The entry with `key` at `indent` in `start`..`end`, nothing when absent.
[[nodiscard]] std::expected<std::optional<YamlBlockEntry>, std::string> find_yaml_block_key(
    std::string_view text, std::size_t start, std::size_t end, std::size_t indent, std::string_view key);

// The first entry of `entries` whose key is `key`.
[[nodiscard]] const YamlBlockEntry* find_yaml_entry_by_key(const std::vector<YamlBlockEntry>& entries,
                                                           std::string_view key);

// The indentation of the keys nested under `entry`, or `default_indent` when
// its block is empty; fails when the entry has an inline value.
[[nodiscard]] std::expected<std::size_t, std::string> yaml_child_indent(std::string_view text,
                                                                        const YamlBlockEntry& entry,
                                                                        std::size_t default_indent);

// The entry with `key` at the indentation of the first content line of the
// nested block `start`..`end`; nothing when the block has no content.
[[nodiscard]] std::expected<std::optional<YamlBlockEntry>, std::string> find_yaml_nested_key(std::string_view text,
                                                                                             std::size_t start,
                                                                                             std::size_t end,
                                                                                             std::string_view key);

// The text of a plain or quoted scalar value (escapes of double-quoted
// scalars and doubled apostrophes of single-quoted ones decoded), or nothing
// for an empty value, a flow collection, a tag, an anchor, an alias, a block
// scalar or a double-quoted scalar with an unknown escape.
[[nodiscard]] std::optional<std::string> yaml_scalar_text(std::string_view value);

// `text` as a double-quoted scalar (backslashes and double quotes escaped).
[[nodiscard]] std::string yaml_double_quote(std::string_view text);

// The edit that sets `key` to the rendered `value` in the block
// `start`..`end` at `indent`: the key's line is replaced, or a line appended.
[[nodiscard]] std::expected<TextEdit, std::string> set_yaml_scalar_line(std::string_view text, std::size_t start,
                                                                        std::size_t end, std::size_t indent,
                                                                        std::string_view key, std::string_view value);

// The file's newline: "\r\n" when `text` holds one anywhere, else "\n".
[[nodiscard]] std::string_view yaml_newline(std::string_view text);

// The separator to put before an insertion at `position`: nothing at the
// start or after a line feed, else the file's newline.
[[nodiscard]] std::string_view line_break_before(std::string_view text, std::size_t position);

// Where new lines go at the end of the block `start`..`end` whose entries sit
// at `indent`, and the line break to put before them.
struct YamlInsertion {
  std::size_t at = 0;
  std::string_view separator;
};

// Just after the block's last entry (`end`), with a line break first when the
// text there does not end a line; but when the text ends inside a block
// scalar without a final line break, at the start of the block's last entry,
// since a line break after the scalar would change its value.
[[nodiscard]] std::expected<YamlInsertion, std::string> yaml_append_point(std::string_view text, std::size_t start,
                                                                          std::size_t end, std::size_t indent);

// `n` spaces.
[[nodiscard]] std::string indent_spaces(std::size_t n);

// `text` with `edit` applied.
[[nodiscard]] std::string apply_text_edit(std::string_view text, const TextEdit& edit);

// Where the MCP server entry of a YAML client file lies.
struct YamlMcpLocation {
  // The file's text (a copy).
  std::string text;
  // The root key `mcp_servers`, when present.
  std::optional<YamlBlockEntry> servers_entry;
  // The named server inside it, when present.
  std::optional<YamlBlockEntry> server_entry;
  // Indentation of the keys inside `mcp_servers` (2 when it has none).
  std::size_t servers_indent = 2;
  // Indentation of the keys inside the server entry (`servers_indent` + 2 when it has none).
  std::size_t entry_indent = 4;
};

// Locates `mcp_servers` and the server `name` in `bytes`; the message names
// the first problem of the shape check or the scan.
[[nodiscard]] std::expected<YamlMcpLocation, std::string> locate_yaml_mcp_entry_text(std::string_view bytes,
                                                                                     std::string_view name);

// As `locate_yaml_mcp_entry_text`, with a message turned into `InvalidConfig`
// for the file `path`.
[[nodiscard]] ClientConfigResult<YamlMcpLocation> locate_yaml_mcp_entry(std::string_view bytes, const std::string& path,
                                                                        std::string_view name);

// The 1-based number of the line that holds `offset`.
[[nodiscard]] std::size_t yaml_line_number(std::string_view text, std::size_t offset);

}  // namespace qm
