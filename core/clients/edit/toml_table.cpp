// Line-level TOML primitives. They recognise only what the MCP tables need
// and leave every other byte alone; a full parse verifies each result.
#include "core/clients/edit/toml_table.hpp"

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

std::string_view toml_newline(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

bool is_toml_byte_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim_toml_bytes(std::string_view text) {
  while (!text.empty() && is_toml_byte_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_toml_byte_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_lines_keep_endings(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string_view toml_line_body(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view strip_toml_comment(std::string_view line) {
  char quote = '\0';
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '"') {
      if (c == '\\') {
        ++i;  // the escaped character is ordinary
      } else if (c == '"') {
        quote = '\0';
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = '\0';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<TableSpan> find_toml_table_span(std::string_view text, std::string_view header_line) {
  std::optional<std::size_t> start;
  std::size_t offset = 0;
  for (const std::string_view line : split_lines_keep_endings(text)) {
    const std::string_view trimmed = trim_toml_bytes(line);
    if (!start) {
      if (trimmed == header_line) start = offset;
    } else {
      // A header line with a comment after it starts a table too; without
      // the comment cut, the next table's lines would count as this table's.
      const std::string_view header = trim_toml_bytes(strip_toml_comment(trimmed));
      if (!header.empty() && header.front() == '[' && header.back() == ']') return TableSpan{*start, offset};
    }
    offset += line.size();
  }
  if (!start) return std::nullopt;
  return TableSpan{*start, text.size()};
}

std::optional<std::vector<std::string>> parse_toml_table_header(std::string_view line) {
  const std::string_view text = trim_unicode_whitespace(strip_toml_comment(line));
  if (text.size() < 2 || text.front() != '[' || text.back() != ']' || text.starts_with("[[")) return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::vector<std::string_view> parts;
  char quote = '\0';
  std::size_t part_start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = '\0';
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = '\0';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      parts.push_back(inner.substr(part_start, i - part_start));
      part_start = i + 1;
    }
  }
  if (quote != '\0') return std::nullopt;
  parts.push_back(inner.substr(part_start));
  std::vector<std::string> path;
  for (const std::string_view part : parts) {
    auto key = parse_toml_key(trim_unicode_whitespace(part));
    if (!key) return std::nullopt;
    path.push_back(std::move(*key));
  }
  return path;
}

std::optional<std::string> parse_toml_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '"' || text.front() == '\'') {
    auto decoded = parse_toml_string(text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(text);
}

std::expected<std::string, std::string> parse_toml_string(std::string_view text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return std::string(text.substr(1, text.size() - 2));
  if (!text.empty() && text.front() == '"' && text.back() == '"') {
    auto decoded = json::parse_string_literal(text);
    if (!decoded) return std::unexpected(decoded.error().to_string());
    return std::move(*decoded);
  }
  return std::unexpected("header key is not a string");
}

std::string toml_quote(std::string_view text) { return json::quote(text); }

namespace {

// Whether `line`, trimmed at its start, is `key`, optional byte white space and "=".
bool is_key_line(std::string_view line, std::string_view key) {
  std::string_view t = trim_toml_bytes(line);
  if (!t.starts_with(key)) return false;
  t.remove_prefix(key.size());
  while (!t.empty() && is_toml_byte_space(t.front())) t.remove_prefix(1);
  return !t.empty() && t.front() == '=';
}

// The ending of `line`, or `fallback` when it has none.
std::string_view line_ending_or(std::string_view line, std::string_view fallback) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\n')) return "\n";
  return fallback;
}

}  // namespace

std::string set_toml_key_line(std::string_view section, std::string_view key,
                              std::optional<std::string_view> replacement, std::string_view newline) {
  std::string out;
  out.reserve(section.size() + (replacement ? replacement->size() + 2 : 0));
  bool done = false;
  for (const std::string_view line : split_lines_keep_endings(section)) {
    if (done) {
      out.append(line);
      continue;
    }
    if (toml_line_body(line) == kTomlBlockEndMarker) {
      if (replacement) {
        out.append(*replacement);
        out.append(line_ending_or(line, newline));
      }
      out.append(line);
      done = true;
    } else if (is_key_line(line, key)) {
      if (replacement) {
        out.append(*replacement);
        out.append(line_ending_or(line, newline));
      }
      done = true;
    } else {
      out.append(line);
    }
  }
  if (!done && replacement) {
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append(newline);
    out.append(*replacement);
    out.append(newline);
  }
  return out;
}

bool ends_with_blank_line(std::string_view text) {
  return (text.size() >= 2 && text.ends_with("\n\n")) || (text.size() >= 4 && text.ends_with("\r\n\r\n"));
}

std::optional<std::size_t> find_block_end_marker_line(const std::vector<std::string_view>& lines,
                                                      std::size_t first_offset) {
  std::size_t offset = first_offset;
  for (const std::string_view line : lines) {
    if (toml_line_body(line) == kTomlBlockEndMarker) return offset;
    offset += line.size();
  }
  return std::nullopt;
}

}  // namespace qm
