// The YAML subset editor. It accepts block mappings with plain or quoted
// scalars in one document indented with spaces, and refuses everything else
// with a message, so that an edit of a byte range can never change the
// meaning of lines it does not touch.
#include "core/clients/edit/yaml_block.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"

namespace qm {
namespace {

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

std::string_view trim_start(std::string_view s) {
  const std::string_view t = trim_unicode_whitespace(s);
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim_unicode_whitespace(s);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// One line of a range: its span (with the line feed) and its text (without
// trailing carriage returns and line feeds).
struct Line {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

// Calls `fn(line)` for each line of `start`..`end`; stops when it returns false.
template <typename Fn>
void for_each_line(std::string_view text, std::size_t start, std::size_t end, Fn&& fn) {
  std::size_t pos = start;
  while (pos < end) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t line_end = (lf == std::string_view::npos || lf >= end) ? end : lf + 1;
    std::string_view body = text.substr(pos, line_end - pos);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (!fn(Line{pos, line_end, body})) return;
    pos = line_end;
  }
}

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_blank_line(std::string_view line) { return trim(line).empty(); }

bool is_comment_line(std::string_view line) {
  const std::string_view t = trim(line);
  return !t.empty() && t.front() == '#';
}

bool is_content_line(std::string_view line) { return !is_blank_line(line) && !is_comment_line(line); }

bool starts_with_tag_anchor_alias(std::string_view s) {
  return !s.empty() && (s.front() == '!' || s.front() == '&' || s.front() == '*');
}

}  // namespace

std::size_t yaml_line_number(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::expected<std::string, std::string> validate_yaml_shape(std::string_view bytes) {
  if (auto bad = utf8_error_text(bytes)) return std::unexpected(fmt::format("not valid UTF-8: {}", *bad));
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("the file starts with a byte order mark");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))
      return std::unexpected("the file uses a carriage return that is not part of CRLF");
  }

  // Lines split at line feeds, one trailing carriage return removed.
  std::vector<std::string_view> lines;
  {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const std::size_t lf = bytes.find('\n', pos);
      std::string_view line = bytes.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
  }

  for (const std::string_view line : lines) {
    const std::size_t spaces = indentation(line);
    if (spaces < line.size() && line[spaces] == '\t') return std::unexpected("a tab is used for indentation");
    const std::string_view right_trimmed = trim_end(line);
    if (right_trimmed == "---" || right_trimmed == "..." || line.starts_with("--- "))
      return std::unexpected("the file holds more than one YAML document");
    if (line.starts_with('%')) return std::unexpected("the file holds a YAML directive");
    const std::string_view content = trim(strip_yaml_comment(line));
    if (const auto split = split_mapping_key(content)) {
      if (starts_with_tag_anchor_alias(split->key) || starts_with_tag_anchor_alias(trim_start(split->rest)))
        return std::unexpected("the file holds an anchor, an alias, or a tag");
    } else if (content.starts_with("- ")) {
      if (starts_with_tag_anchor_alias(trim_start(content.substr(2))))
        return std::unexpected("the file holds an anchor, an alias, or a tag");
    }
  }

  for (const std::string_view line : lines) {
    if (!is_content_line(line)) continue;
    if (indentation(line) != 0) return std::unexpected("the root mapping does not start at column 0");
    const std::string_view t = trim(line);
    if (t.starts_with('[') || t.starts_with('{')) return std::unexpected("the root is a flow collection");
    break;
  }
  return std::string(bytes);
}

std::string_view strip_yaml_comment(std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  char quote = (line.front() == '"' || line.front() == '\'') ? line.front() : '\0';
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && line[i - 1] == ' ') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<YamlKeySplit> split_mapping_key(std::string_view line) {
  const std::size_t p = indentation(line);
  if (p >= line.size()) return std::nullopt;
  const std::string_view s = line.substr(p);
  if (s.front() == '"' || s.front() == '\'') {
    const std::size_t close = s.find(s.front(), 1);
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return YamlKeySplit{s.substr(1, close - 1), s.substr(close + 2)};
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = s.find(':', from);
    if (colon == std::string_view::npos) return std::nullopt;
    if (colon + 1 == s.size() || s[colon + 1] == ' ')
      return YamlKeySplit{trim_end(s.substr(0, colon)), s.substr(colon + 1)};
    from = colon + 1;
  }
}

std::expected<std::vector<YamlBlockEntry>, std::string> parse_yaml_block_entries(std::string_view text,
                                                                                 std::size_t start, std::size_t end,
                                                                                 std::size_t indent) {
  end = std::min(end, text.size());
  std::vector<YamlBlockEntry> entries;
  std::optional<YamlBlockEntry> open;
  std::size_t line_number = yaml_line_number(text, start);
  std::optional<std::string> failure;

  auto close = [&]() {
    if (open) entries.push_back(std::move(*open));
    open.reset();
  };

  for_each_line(text, start, end, [&](const Line& line) {
    const std::size_t number = line_number++;
    if (!is_content_line(line.text)) return true;
    const std::size_t ind = indentation(line.text);
    if (ind > indent) {
      if (open) open->entry_end = line.end;
      return true;
    }
    if (ind < indent) {
      failure = fmt::format("line {} is less indented than the block it is inside", number);
      return false;
    }
    const std::string_view body = line.text.substr(ind);
    if (body.starts_with("- ") || trim(line.text) == "-") {
      failure = "a sequence item appears where a mapping key was expected";
      return false;
    }
    const auto split = split_mapping_key(line.text);
    if (!split) {
      failure = fmt::format("line {} is not a mapping key", number);
      return false;
    }
    if (split->key == "<<") {
      failure = "the mapping uses a merge key";
      return false;
    }
    const bool seen =
        std::any_of(entries.begin(), entries.end(), [&](const YamlBlockEntry& e) { return e.key == split->key; }) ||
        (open && open->key == split->key);
    if (seen) {
      failure = fmt::format("the mapping declares the key on line {} more than once", number);
      return false;
    }
    close();
    YamlBlockEntry entry;
    entry.key = std::string(split->key);
    entry.value = std::string(trim(strip_yaml_comment(split->rest)));
    entry.entry_start = line.start;
    entry.key_line_end = line.end;
    entry.entry_end = line.end;
    open = std::move(entry);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  close();
  return entries;
}

std::expected<std::optional<YamlBlockEntry>, std::string> find_yaml_block_key(std::string_view text, std::size_t start,
                                                                              std::size_t end, std::size_t indent,
                                                                              std::string_view key) {
  auto entries = parse_yaml_block_entries(text, start, end, indent);
  if (!entries) return std::unexpected(std::move(entries).error());
  if (const YamlBlockEntry* found = find_yaml_entry_by_key(*entries, key)) return std::optional<YamlBlockEntry>(*found);
  return std::optional<YamlBlockEntry>();
}

const YamlBlockEntry* find_yaml_entry_by_key(const std::vector<YamlBlockEntry>& entries, std::string_view key) {
  for (const YamlBlockEntry& entry : entries)
    if (entry.key == key) return &entry;
  return nullptr;
}

namespace {

// The indentation of the first line of `start`..`end` that is neither blank
// nor a comment.
std::optional<std::size_t> first_content_indent(std::string_view text, std::size_t start, std::size_t end) {
  std::optional<std::size_t> result;
  for_each_line(text, start, std::min(end, text.size()), [&](const Line& line) {
    if (!is_content_line(line.text)) return true;
    result = indentation(line.text);
    return false;
  });
  return result;
}

}  // namespace

std::expected<std::size_t, std::string> yaml_child_indent(std::string_view text, const YamlBlockEntry& entry,
                                                          std::size_t default_indent) {
  if (!entry.value.empty())
    return std::unexpected(
        fmt::format("the value on line {} is not a block mapping", yaml_line_number(text, entry.entry_start)));
  return first_content_indent(text, entry.key_line_end, entry.entry_end).value_or(default_indent);
}

std::expected<std::optional<YamlBlockEntry>, std::string> find_yaml_nested_key(std::string_view text, std::size_t start,
                                                                               std::size_t end, std::string_view key) {
  const auto indent = first_content_indent(text, start, end);
  if (!indent) return std::optional<YamlBlockEntry>();
  return find_yaml_block_key(text, start, end, *indent, key);
}

std::optional<std::string> yaml_scalar_text(std::string_view value) {
  const std::string_view v = trim(strip_yaml_comment(value));
  if (v.empty()) return std::nullopt;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    const std::string_view inner = v.substr(1, v.size() - 2);
    std::string unquoted;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
        unquoted.push_back('"');
        ++i;
      } else {
        unquoted.push_back(inner[i]);
      }
    }
    std::string result;
    for (std::size_t i = 0; i < unquoted.size(); ++i) {
      result.push_back(unquoted[i]);
      if (unquoted[i] == '\\' && i + 1 < unquoted.size() && unquoted[i + 1] == '\\') ++i;
    }
    return result;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    const std::string_view inner = v.substr(1, v.size() - 2);
    std::string result;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      result.push_back(inner[i]);
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return result;
  }
  switch (v.front()) {
    case '[':
    case '{':
    case '!':
    case '&':
    case '*':
    case '>':
    case '|':
      return std::nullopt;
    default:
      return std::string(v);
  }
}

std::string yaml_double_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string_view yaml_newline(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string_view line_break_before(std::string_view text, std::size_t position) {
  if (position == 0 || (position <= text.size() && text[position - 1] == '\n')) return {};
  return yaml_newline(text);
}

std::string indent_spaces(std::size_t n) { return std::string(n, ' '); }

std::string apply_text_edit(std::string_view text, const TextEdit& edit) {
  const std::size_t start = std::min(edit.start, text.size());
  const std::size_t end = std::clamp(edit.end, start, text.size());
  std::string out;
  out.reserve(text.size() - (end - start) + edit.replacement.size());
  out.append(text.substr(0, start));
  out.append(edit.replacement);
  out.append(text.substr(end));
  return out;
}

std::expected<TextEdit, std::string> set_yaml_scalar_line(std::string_view text, std::size_t start, std::size_t end,
                                                          std::size_t indent, std::string_view key,
                                                          std::string_view value) {
  std::string line = indent_spaces(indent);
  line.append(key);
  line.append(": ");
  line.append(value);
  auto found = find_yaml_block_key(text, start, end, indent, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    const std::size_t at = std::min(end, text.size());
    std::string insertion(line_break_before(text, at));
    insertion += line;
    insertion += yaml_newline(text);
    return TextEdit{at, at, std::move(insertion)};
  }
  const YamlBlockEntry& entry = **found;
  if (starts_with_tag_anchor_alias(entry.value))
    return std::unexpected(fmt::format("the value of '{}' carries an anchor, an alias, or a tag", key));
  if (entry.entry_end != entry.key_line_end)
    return std::unexpected(fmt::format("the value of '{}' is not a scalar", key));
  const std::string_view key_line = text.substr(entry.entry_start, entry.key_line_end - entry.entry_start);
  line += key_line.ends_with("\r\n") ? "\r\n" : "\n";
  return TextEdit{entry.entry_start, entry.entry_end, std::move(line)};
}

std::expected<YamlMcpLocation, std::string> locate_yaml_mcp_entry_text(std::string_view bytes, std::string_view name) {
  auto text = validate_yaml_shape(bytes);
  if (!text) return std::unexpected(std::move(text).error());
  YamlMcpLocation location;
  location.text = std::move(*text);
  const std::string_view t = location.text;
  auto servers = find_yaml_block_key(t, 0, t.size(), 0, "mcp_servers");
  if (!servers) return std::unexpected(std::move(servers).error());
  if (!*servers) return location;
  location.servers_entry = **servers;
  const YamlBlockEntry& servers_entry = *location.servers_entry;
  if (servers_entry.value == "{}") {
    location.servers_indent = 2;
  } else {
    auto indent = yaml_child_indent(t, servers_entry, 2);
    if (!indent) return std::unexpected(std::move(indent).error());
    location.servers_indent = *indent;
  }
  location.entry_indent = location.servers_indent + 2;
  auto server =
      find_yaml_block_key(t, servers_entry.key_line_end, servers_entry.entry_end, location.servers_indent, name);
  if (!server) return std::unexpected(std::move(server).error());
  if (*server) {
    location.server_entry = **server;
    auto indent = yaml_child_indent(t, *location.server_entry, location.servers_indent + 2);
    if (!indent) return std::unexpected(std::move(indent).error());
    location.entry_indent = *indent;
  }
  return location;
}

ClientConfigResult<YamlMcpLocation> locate_yaml_mcp_entry(std::string_view bytes, const std::string& path,
                                                          std::string_view name) {
  auto location = locate_yaml_mcp_entry_text(bytes, name);
  if (!location) return std::unexpected(invalid_config_error(path, location.error()));
  return std::move(*location);
}

}  // namespace qm
