// The YAML subset editor. It accepts block mappings with plain or quoted
// scalars in one document indented with spaces, and refuses everything else
// with a message, so that an edit of a byte range can never change the
// meaning of lines it does not touch.
#include "core/clients/edit/yaml_block.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8_check.hpp"

namespace qm {
namespace {

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

// Subtracting the data pointers gives the number of leading bytes removed, so this works only
// while the trimmed view points into `s` itself and not into a copy.
std::string_view trim_start(std::string_view s) {
  const std::string_view t = trim_unicode_whitespace(s);
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Keeps leading white space, which the document marker test in `validate_yaml_shape` relies on to
// tell column 0 from an indented line.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim_unicode_whitespace(s);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// One line of a range: its span (with the line feed) and its text (without
// trailing carriage returns and line feeds).
struct Line {
  // `start` and `end` are offsets into the whole text, not into the range, so they can be stored
  // in a `YamlBlockEntry` and used directly in a `TextEdit`.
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
    // A line is cut at `end` even when its line feed lies further on. For "a: 1\r\nb" with the
    // range 0..7 the callback gets {0, 6, "a: 1"} and then {6, 7, "b"}.
    const std::size_t line_end = (lf == std::string_view::npos || lf >= end) ? end : lf + 1;
    std::string_view body = text.substr(pos, line_end - pos);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (!fn(Line{pos, line_end, body})) return;
    pos = line_end;
  }
}

// Counts spaces only. A tab stops the count, so it stays visible as the first byte after the
// indentation, where `validate_yaml_shape` looks for it.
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

// Looks at the very first byte, so callers trim leading white space before they ask.
bool starts_with_tag_anchor_alias(std::string_view s) {
  return !s.empty() && (s.front() == '!' || s.front() == '&' || s.front() == '*');
}

// The lines of `text` split at line feeds (a final line feed starts no
// further line), without their endings.
std::vector<std::string_view> split_body_lines(std::string_view text) {
  // The index of a line here must equal `yaml_line_number` of its start minus one, because
  // `parse_yaml_block_entries` and `first_content_indent` use that number to index flags built
  // from this list. Empty lines therefore keep their place: "a\n\nb\n" gives three lines, and
  // empty text gives none.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// A block scalar's header (`|` or `>` with its indentation and chomping
// indicators) ending a line: the indentation of the node that holds the
// scalar, the explicit content indentation if given, and whether trailing
// empty lines are kept (`+`).
struct BlockScalarHeader {
  // For a key inside a sequence item this is the column of the key, not of the dash, since the
  // content must be indented deeper than the key.
  std::size_t parent_indent = 0;
  std::optional<std::size_t> explicit_indent;
  bool keep = false;
};

// Whether `value` (a value's text with its comment) is a block scalar header,
// and its indicators.
bool read_block_indicators(std::string_view value, BlockScalarHeader& header) {
  // `header` may already be changed when this returns false, so a caller must drop it in that
  // case.
  value = trim(value);
  if (value.empty() || (value.front() != '|' && value.front() != '>')) return false;
  std::size_t i = 1;
  bool have_indent = false;
  bool have_chomp = false;
  // The digit and the chomping sign may come in either order, but each only once. "|2-" is read
  // whole, while "|22" stops at the second digit, leaves "2" as the rest and is refused. A 0 is no
  // valid indentation digit.
  while (i < value.size()) {
    const char c = value[i];
    if (c >= '1' && c <= '9' && !have_indent) {
      header.explicit_indent = static_cast<std::size_t>(c - '0');
      have_indent = true;
    } else if ((c == '+' || c == '-') && !have_chomp) {
      header.keep = c == '+';
      have_chomp = true;
    } else {
      break;
    }
    ++i;
  }
  const std::string_view rest = value.substr(i);
  if (rest.empty()) return true;
  // Only a comment may follow, after white space.
  return (rest.front() == ' ' || rest.front() == '\t') && trim(rest).starts_with('#');
}

// The block scalar header that ends `line`, if any: after a mapping key, or
// after the "- " of a sequence item (also a key inside one).
std::optional<BlockScalarHeader> block_scalar_header(std::string_view line) {
  std::size_t column = indentation(line);
  std::optional<std::size_t> dash;
  std::string_view rest = line.substr(column);
  // Nested items may share a line, so the loop steps over each dash and the spaces after it while
  // `column` follows along. For "  - key: |" the dash is at 2, `column` ends at 4 and `rest` is
  // "key: |", which gives a parent indentation of 4. For "- - |" the last dash counts, at 2.
  while (rest.starts_with('-') && (rest.size() == 1 || rest[1] == ' ')) {
    dash = column;
    std::size_t skip = 1;
    while (skip < rest.size() && rest[skip] == ' ') ++skip;
    column += skip;
    rest = rest.substr(skip);
  }
  BlockScalarHeader header;
  // The key is tried before the bare item, because "- key: |" has both a dash and a key, and the
  // key is the node that holds the scalar.
  if (const auto split = split_mapping_key(rest)) {
    header.parent_indent = column;
    if (read_block_indicators(split->rest, header)) return header;
    return std::nullopt;
  }
  if (!dash) return std::nullopt;
  header.parent_indent = *dash;
  if (read_block_indicators(rest, header)) return header;
  return std::nullopt;
}

bool is_space_only(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// For each line of `text` (as `split_body_lines` splits it), whether it lies
// in the body of a block scalar: its content lines, whatever they look like
// ("#" lines and lines of white space past the indentation included), the
// empty lines between them, and with keep chomping
// the empty lines after them, which belong to the value.
// g++ 12 at -O2 and above takes reads of the std::optional `content_indent` for reads of
// uninitialised memory; every read is guarded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<bool> block_scalar_body_lines(std::string_view text) {
  const std::vector<std::string_view> lines = split_body_lines(text);
  std::vector<bool> body(lines.size(), false);
  std::optional<BlockScalarHeader> open;
  std::optional<std::size_t> content_indent;
  std::vector<std::size_t> pending;
  // Empty lines still waiting when the scalar ends are trailing ones. They belong to the value
  // only with `+`; otherwise they stay unmarked and are treated as ordinary blank lines.
  const auto close = [&]() {
    if (open && open->keep)
      for (const std::size_t k : pending) body[k] = true;
    pending.clear();
    open.reset();
    content_indent.reset();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (open) {
      if (is_space_only(line)) {
        // A line with more white space than the content indentation holds
        // text of the scalar (the white space past the indentation); one with
        // no more is an empty line, which the chomping decides about.
        if (content_indent && indentation(line) >= *content_indent && line.size() > *content_indent) {
          for (const std::size_t k : pending) body[k] = true;
          pending.clear();
          body[i] = true;
        } else {
          pending.push_back(i);
        }
        continue;
      }
      // Without an explicit indicator, the first line that is not blank fixes the content column
      // for the rest of the scalar, provided it is deeper than the parent.
      const std::size_t ind = indentation(line);
      if (!content_indent) {
        if (open->explicit_indent) {
          content_indent = open->parent_indent + *open->explicit_indent;
        } else if (ind > open->parent_indent) {
          content_indent = ind;
        }
      }
      // A content line shows that the empty lines before it were inside the scalar, so they are
      // marked together with it.
      if (content_indent && ind >= *content_indent && ind > open->parent_indent) {
        for (const std::size_t k : pending) body[k] = true;
        pending.clear();
        body[i] = true;
        continue;
      }
      // There is no `continue` after closing: the line that ends one scalar may be the key that
      // opens the next, so it goes on to the header test below.
      close();
    }
    // Comments must be skipped first, since `split_mapping_key` would read "# k: |" as a key named
    // "# k" and open a scalar that does not exist.
    if (is_comment_line(line)) continue;
    if (auto header = block_scalar_header(line)) {
      open = header;
      // An explicit indicator counts from the parent: "|2" under a key at column 2 puts the
      // content at column 4. It is set at once so that white space lines before the first text
      // line can already be judged.
      if (header->explicit_indent) content_indent = header->parent_indent + *header->explicit_indent;
    }
  }
  close();
  return body;
}
#pragma GCC diagnostic pop

// Where a scalar may start in a line: at the start of its content, after the
// "- " of an item, after the ": " of a key, or after "[", "{" or "," of a flow
// collection. A quotation mark anywhere else is an ordinary character.
struct QuotedScan {
  // Offset of the comment's "#", or npos.
  std::size_t comment = std::string_view::npos;
  // A quoted scalar is still open at the end of the line.
  bool open_quote = false;
};

// One pass over a single line that starts with no quote open, which is enough because
// `validate_yaml_shape` refuses quoted scalars that span lines. In "a: it's # x" the apostrophe
// follows plain text and opens nothing, so the comment is found at offset 8.
QuotedScan scan_yaml_quotes(std::string_view line) {
  QuotedScan out;
  bool scalar_start = true;
  char quote = '\0';
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '"') {
      if (c == '\\') {
        // The byte after a backslash is skipped, so an escaped quotation mark does not close the
        // scalar.
        ++i;
      } else if (c == '"') {
        quote = '\0';
      }
      continue;
    }
    if (quote == '\'') {
      if (c == '\'') {
        // Inside single quotes a doubled apostrophe stands for one apostrophe, so both are passed
        // over and the scalar stays open.
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else {
          quote = '\0';
        }
      }
      continue;
    }
    // A "#" opens a comment only at the start of the line or after white space; in "a#b" it is
    // part of the text.
    const bool after_space = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t';
    if (c == '#' && after_space) {
      out.comment = i;
      return out;
    }
    // A dash, colon or question mark is an indicator only before white space or the line end. In
    // "a:b" the colon is plain text and no scalar starts after it.
    const bool ends_indicator = i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t';
    if ((c == '"' || c == '\'') && scalar_start) {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      // white space keeps the position's kind
    } else if (c == '[' || c == '{' || c == ',') {
      scalar_start = true;
    } else if ((c == '-' || c == ':' || c == '?') && ends_indicator) {
      scalar_start = true;
    } else {
      scalar_start = false;
    }
  }
  out.open_quote = quote != '\0';
  return out;
}

std::optional<char32_t> read_hex(std::string_view text, std::size_t at, std::size_t digits) {
  // Exactly `digits` digits are needed, so an escape cut short by the end of the text fails
  // instead of being read with fewer. At most eight are asked for, which fits the 32 bits of the
  // result.
  if (at + digits > text.size()) return std::nullopt;
  char32_t cp = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    cp <<= 4;
    if (c >= '0' && c <= '9') {
      cp |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      cp |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      cp |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return cp;
}

// The inside of a one-line double-quoted scalar decoded by YAML's escapes;
// nothing for an unknown escape or a code point that cannot be encoded.
std::optional<std::string> decode_double_quoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out.push_back(inner[i]);
      continue;
    }
    // A backslash as the last byte has nothing to escape, so the whole scalar is refused.
    if (++i >= inner.size()) return std::nullopt;
    const char e = inner[i];
    // Cases that `continue` have written their character and go to the next input byte; the three
    // that `break` set a digit count and share the hexadecimal code after the switch.
    std::size_t digits = 0;
    switch (e) {
      case '0':
        out.push_back('\0');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 't':
      case '\t':
        out.push_back('\t');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 'e':
        out.push_back('\x1b');
        continue;
      case ' ':
        out.push_back(' ');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case '/':
        out.push_back('/');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'N':
        // This and the next three escapes name code points beyond ASCII, so they must be encoded
        // rather than pushed as one byte.
        json::append_utf8(0x85, out);
        continue;
      case '_':
        json::append_utf8(0xA0, out);
        continue;
      case 'L':
        json::append_utf8(0x2028, out);
        continue;
      case 'P':
        json::append_utf8(0x2029, out);
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    auto cp = read_hex(inner, i + 1, digits);
    if (!cp) return std::nullopt;
    i += digits;
    if (*cp >= 0xD800 && *cp <= 0xDBFF && digits == 4 && inner.substr(i + 1, 2) == "\\u") {
      const auto low = read_hex(inner, i + 3, 4);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      i += 6;
    }
    // What is still a surrogate at this point has no partner, and neither it nor a value above
    // 0x10FFFF can be written as UTF-8.
    if ((*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF) return std::nullopt;
    json::append_utf8(*cp, out);
  }
  return out;
}

// The inside of a single-quoted scalar with each doubled apostrophe read as one.
std::string decode_single_quoted(std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skips the second apostrophe of a pair after the first was copied, so "it''s" gives "it's".
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

// The offset just after the closing quotation mark of the quoted scalar
// that opens at `open`, or npos when it does not close on this line.
std::size_t quoted_end(std::string_view s, std::size_t open) {
  // `s[open]` must be the quotation mark itself, as it decides which escape rule applies. For
  // "\"a\\\"b\": 1" opened at 0, the escaped mark is stepped over and the result is 6, the offset
  // of the colon.
  const char q = s[open];
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t yaml_line_number(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Callers should run this before the other functions here, since those take its guarantees for
// granted: one document, space indentation and quotes closed on their own line. On success the
// bytes come back as an unchanged copy.
std::expected<std::string, std::string> validate_yaml_shape(std::string_view bytes) {
  if (auto bad = utf8_error_text(bytes)) return std::unexpected(fmt::format("not valid UTF-8: {}", *bad));
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("the file starts with a byte order mark");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Lines are split at line feeds only, so a carriage return standing alone would be a line
    // break to YAML but not to this editor.
    if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))
      return std::unexpected("the file uses a carriage return that is not part of CRLF");
  }

  const std::vector<std::string_view> lines = split_body_lines(bytes);
  const std::vector<bool> scalar_body = block_scalar_body_lines(bytes);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The body of a block scalar is text, whatever it looks like.
    if (scalar_body[i]) continue;
    const std::string_view line = lines[i];
    const std::size_t spaces = indentation(line);
    if (spaces < line.size() && line[spaces] == '\t') return std::unexpected("a tab is used for indentation");
    const std::string_view right_trimmed = trim_end(line);
    // `trim_end` keeps the indentation, so the bare markers match at column 0 only. A "---" on the
    // first line is refused as well, even when a single document follows it.
    if (right_trimmed == "---" || right_trimmed == "..." || line.starts_with("--- "))
      return std::unexpected("the file holds more than one YAML document");
    if (line.starts_with('%')) return std::unexpected("the file holds a YAML directive");
    const QuotedScan quotes = scan_yaml_quotes(line);
    if (quotes.open_quote) return std::unexpected("a quoted scalar goes on past its line");
    // The comment has to go first, or a colon inside it could be taken for the end of a key.
    const std::string_view content = trim(strip_yaml_comment(line));
    if (const auto split = split_mapping_key(content)) {
      // A quoted key such as "&a" is plain text, so the first test applies to unquoted keys only.
      // An item like "- name: *x" is caught here too: it splits into the key "- name" and the rest
      // " *x".
      if ((split->quote == '\0' && starts_with_tag_anchor_alias(split->key)) ||
          starts_with_tag_anchor_alias(trim_start(split->rest)))
        return std::unexpected("the file holds an anchor, an alias, or a tag");
    } else if (content.starts_with("- ")) {
      if (starts_with_tag_anchor_alias(trim_start(content.substr(2))))
        return std::unexpected("the file holds an anchor, an alias, or a tag");
    }
  }

  // Only the first content line is examined. Block scalar flags are not needed for it, because the
  // header that opens a scalar is itself a content line and comes earlier. A file of blank and
  // comment lines passes.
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
  // Returns a prefix of `line` with the white space before the "#" still on it, so callers trim
  // the result when they need the bare value.
  const QuotedScan scan = scan_yaml_quotes(line);
  return scan.comment == std::string_view::npos ? line : line.substr(0, scan.comment);
}

// `key` and `rest` are views into `line`. A quoted key comes without its marks but still escaped,
// and `rest` starts right after the colon, with any comment still in it.
std::optional<YamlKeySplit> split_mapping_key(std::string_view line) {
  const std::size_t p = indentation(line);
  if (p >= line.size()) return std::nullopt;
  const std::string_view s = line.substr(p);
  if (s.front() == '"' || s.front() == '\'') {
    const std::size_t close = quoted_end(s, 0);
    if (close == std::string_view::npos || close >= s.size() || s[close] != ':') return std::nullopt;
    // `close` is the offset after the closing mark, so the key is `close - 2` bytes long. For
    // "\"k\": 1" it is 3, which gives the key "k" and the rest " 1".
    return YamlKeySplit{s.substr(1, close - 2), s.substr(close + 1), s.front()};
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = s.find(':', from);
    if (colon == std::string_view::npos) return std::nullopt;
    // A colon inside a plain key does not end it unless a space or the line end follows: "a:b: c"
    // gives the key "a:b" and the rest " c".
    if (colon + 1 == s.size() || s[colon + 1] == ' ')
      return YamlKeySplit{trim_end(s.substr(0, colon)), s.substr(colon + 1), '\0'};
    from = colon + 1;
  }
}

namespace {

std::string yaml_key_text(const YamlKeySplit& split) {
  // A key whose escapes cannot be decoded is compared by its raw text, so it still takes part in
  // the duplicate test and does not fail the parse.
  if (split.quote == '"') return decode_double_quoted(split.key).value_or(std::string(split.key));
  if (split.quote == '\'') return decode_single_quoted(split.key);
  return std::string(split.key);
}

}  // namespace

// `start` must be the start of a line and `indent` the exact column of the keys. For "a:\n  b:
// 1\n\n  c: 2\n# x\nd: 3" at indent 0, entry "a" has its key line end at 3 and its entry end at
// 18, and "d" starts at 22. The comment between them belongs to neither, so replacing one entry
// leaves it alone.
std::expected<std::vector<YamlBlockEntry>, std::string> parse_yaml_block_entries(std::string_view text,
                                                                                 std::size_t start, std::size_t end,
                                                                                 std::size_t indent) {
  end = std::min(end, text.size());
  std::vector<YamlBlockEntry> entries;
  std::optional<YamlBlockEntry> open;
  std::size_t line_number = yaml_line_number(text, start);
  std::optional<std::string> failure;
  // Computed over the whole text, not the range, because a scalar is known only by its header line
  // and the flags are indexed by line number in the text.
  const std::vector<bool> scalar_body = block_scalar_body_lines(text);

  auto close = [&]() {
    if (open) entries.push_back(std::move(*open));
    open.reset();
  };

  for_each_line(text, start, end, [&](const Line& line) {
    const std::size_t number = line_number++;
    // A block scalar's lines belong to the entry that holds the scalar, its
    // "#" lines and the empty lines it keeps included.
    if (number - 1 < scalar_body.size() && scalar_body[number - 1]) {
      if (open) open->entry_end = line.end;
      return true;
    }
    // Blank and comment lines do not move `entry_end`. They end up inside an entry only when a
    // deeper line follows and extends it past them.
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
    // A sequence written at the same column as its parent key also ends here, not just one in
    // place of the mapping.
    if (body.starts_with("- ") || trim(line.text) == "-") {
      failure = "a sequence item appears where a mapping key was expected";
      return false;
    }
    const auto split = split_mapping_key(line.text);
    if (!split) {
      failure = fmt::format("line {} is not a mapping key", number);
      return false;
    }
    // A merge key brings in keys from elsewhere, so a search by name over this block alone could
    // wrongly report a key as absent.
    if (split->key == "<<") {
      failure = "the mapping uses a merge key";
      return false;
    }
    const std::string key = yaml_key_text(*split);
    // The latest entry is still in `open` and not yet in `entries`, so both must be checked.
    // Decoded names are compared, which makes `a` and "a" in quotes duplicates.
    const bool seen =
        std::any_of(entries.begin(), entries.end(), [&](const YamlBlockEntry& e) { return e.key == key; }) ||
        (open && open->key == key);
    if (seen) {
      failure = fmt::format("the mapping declares the key on line {} more than once", number);
      return false;
    }
    close();
    YamlBlockEntry entry;
    entry.key = key;
    // Holds the text on the key's own line only: empty for a nested mapping, and just the header,
    // such as "|", for a block scalar.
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

// There are three outcomes: an error, an empty optional when the key is absent, and the entry. The
// whole range is parsed first, so a bad line after the key fails the search as well.
std::expected<std::optional<YamlBlockEntry>, std::string> find_yaml_block_key(std::string_view text, std::size_t start,
                                                                              std::size_t end, std::size_t indent,
                                                                              std::string_view key) {
  auto entries = parse_yaml_block_entries(text, start, end, indent);
  if (!entries) return std::unexpected(std::move(entries).error());
  if (const YamlBlockEntry* found = find_yaml_entry_by_key(*entries, key)) return std::optional<YamlBlockEntry>(*found);
  return std::optional<YamlBlockEntry>();
}

// The pointer refers into `entries` and is valid only as long as that vector is neither changed
// nor destroyed.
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
  const std::vector<bool> scalar_body = block_scalar_body_lines(text);
  // `index` must advance for skipped lines too, to stay in step with the flags of the whole text.
  std::size_t index = yaml_line_number(text, start) - 1;
  for_each_line(text, start, std::min(end, text.size()), [&](const Line& line) {
    const bool in_scalar = index < scalar_body.size() && scalar_body[index];
    ++index;
    if (in_scalar || !is_content_line(line.text)) return true;
    result = indentation(line.text);
    return false;
  });
  return result;
}

}  // namespace

std::expected<std::size_t, std::string> yaml_child_indent(std::string_view text, const YamlBlockEntry& entry,
                                                          std::size_t default_indent) {
  // A nested mapping leaves nothing after the colon, so any text there means another kind of
  // value. That includes "{}", which `locate_yaml_mcp_entry_text` handles before it calls this.
  if (!entry.value.empty())
    return std::unexpected(
        fmt::format("the value on line {} is not a block mapping", yaml_line_number(text, entry.entry_start)));
  // The default applies when the key has no content below it, so that new children get a column of
  // their own choosing while existing ones keep theirs.
  return first_content_indent(text, entry.key_line_end, entry.entry_end).value_or(default_indent);
}

std::expected<std::optional<YamlBlockEntry>, std::string> find_yaml_nested_key(std::string_view text, std::size_t start,
                                                                               std::size_t end, std::string_view key) {
  // The column is taken from the first content line, and the parse then holds the other keys to
  // it. A range with no content is an absent key, not an error.
  const auto indent = first_content_indent(text, start, end);
  if (!indent) return std::optional<YamlBlockEntry>();
  return find_yaml_block_key(text, start, end, *indent, key);
}

std::optional<std::string> yaml_scalar_text(std::string_view value) {
  const std::string_view v = trim(strip_yaml_comment(value));
  if (v.empty()) return std::nullopt;
  // The closing mark must be the last byte of the value for the whole of it to be one quoted
  // scalar.
  if ((v.front() == '"' || v.front() == '\'') && quoted_end(v, 0) == v.size()) {
    const std::string_view inner = v.substr(1, v.size() - 2);
    if (v.front() == '"') return decode_double_quoted(inner);
    return decode_single_quoted(inner);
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
      // A plain scalar comes back as written, without typing: `8080` gives the text "8080" and
      // `true` the text "true".
      return std::string(v);
  }
}

std::string yaml_double_quote(std::string_view text) {
  std::string out = "\"";
  // Both escapes are made in one pass over the input, so a backslash added for a quotation mark is
  // not doubled again. The text a\"b, with one backslash, becomes "a\\\"b".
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
  // Nothing is needed at the start of the text or right after a line feed. At offset 4 of "a: 1"
  // the last line is still open, and without a break new text would be glued to its value.
  if (position == 0 || (position <= text.size() && text[position - 1] == '\n')) return {};
  return yaml_newline(text);
}

std::string indent_spaces(std::size_t n) { return std::string(n, ' '); }

std::expected<YamlInsertion, std::string> yaml_append_point(std::string_view text, std::size_t start, std::size_t end,
                                                            std::size_t indent) {
  end = std::min(end, text.size());
  // Only an unterminated last line needs care; in all other cases the insertion simply goes to the
  // end of the range.
  const bool open_last_line = end == text.size() && !text.empty() && text.back() != '\n';
  if (open_last_line) {
    const std::vector<bool> scalar_body = block_scalar_body_lines(text);
    if (!scalar_body.empty() && scalar_body.back()) {
      // A line break after the scalar's last line would become part of its
      // value; the new lines go before the block's last entry instead.
      auto entries = parse_yaml_block_entries(text, start, end, indent);
      if (!entries) return std::unexpected(std::move(entries).error());
      if (entries->empty()) return std::unexpected("the file ends inside a block scalar without a line break");
      // An entry starts at a line start, so no separator is needed. For "a: 1\nk: |\n  x" at
      // indent 0 the point is 5, just before "k".
      return YamlInsertion{entries->back().entry_start, {}};
    }
  }
  return YamlInsertion{end, line_break_before(text, end)};
}

std::string apply_text_edit(std::string_view text, const TextEdit& edit) {
  const std::size_t start = std::min(edit.start, text.size());
  // An end before the start becomes the start, which turns the edit into a pure insertion. `start`
  // is limited to the text size first because `std::clamp` needs its lower bound not to exceed the
  // upper one.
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
  // `key` and `value` are written exactly as given, so the caller must pass them already quoted
  // where YAML needs it, for instance through `yaml_double_quote`.
  std::string line = indent_spaces(indent);
  line.append(key);
  line.append(": ");
  line.append(value);
  auto found = find_yaml_block_key(text, start, end, indent, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    auto point = yaml_append_point(text, start, end, indent);
    if (!point) return std::unexpected(std::move(point).error());
    std::string insertion(point->separator);
    insertion += line;
    insertion += yaml_newline(text);
    // Equal start and end make this an insertion: adding `b` with value `2` to "a: 1\n" at indent
    // 0 gives {5, 5, "b: 2\n"}. The text itself stays untouched until `apply_text_edit` runs.
    return TextEdit{point->at, point->at, std::move(insertion)};
  }
  const YamlBlockEntry& entry = **found;
  // Replacing an anchored value would leave its aliases pointing at nothing, so it is refused.
  if (starts_with_tag_anchor_alias(entry.value))
    return std::unexpected(fmt::format("the value of '{}' carries an anchor, an alias, or a tag", key));
  // An entry that reaches past its key line holds nested keys, a sequence or block scalar text,
  // and replacing it with one line would delete them.
  if (entry.entry_end != entry.key_line_end)
    return std::unexpected(fmt::format("the value of '{}' is not a scalar", key));
  const std::string_view key_line = text.substr(entry.entry_start, entry.key_line_end - entry.entry_start);
  // Takes the ending of the replaced line rather than that of the file, so a file with mixed
  // endings keeps this one. A last line without an ending gains a line feed.
  line += key_line.ends_with("\r\n") ? "\r\n" : "\n";
  return TextEdit{entry.entry_start, entry.entry_end, std::move(line)};
}

std::expected<YamlMcpLocation, std::string> locate_yaml_mcp_entry_text(std::string_view bytes, std::string_view name) {
  auto text = validate_yaml_shape(bytes);
  if (!text) return std::unexpected(std::move(text).error());
  YamlMcpLocation location;
  // The text must be in its final place before `t` is taken, since `t` is a view of it. The
  // entries store offsets and their own strings, so they remain usable after `location` is
  // returned.
  location.text = std::move(*text);
  const std::string_view t = location.text;
  auto servers = find_yaml_block_key(t, 0, t.size(), 0, "mcp_servers");
  if (!servers) return std::unexpected(std::move(servers).error());
  // Without the key the caller gets the checked text and no entries, which differs from an error:
  // the section can still be added.
  if (!*servers) return location;
  location.servers_entry = **servers;
  const YamlBlockEntry& servers_entry = *location.servers_entry;
  // "{}" is an empty mapping in flow form, so it has no children whose column could be copied. It
  // must be handled before `yaml_child_indent`, which refuses any value on the key line.
  if (servers_entry.value == "{}") {
    location.servers_indent = 2;
  } else {
    auto indent = yaml_child_indent(t, servers_entry, 2);
    if (!indent) return std::unexpected(std::move(indent).error());
    location.servers_indent = *indent;
  }
  // Stands when the server is not found, as the column for the keys of a new entry. With servers
  // at column 4 and the keys of server "a" at 8, looking up "a" gives 8 and looking up an absent
  // "b" gives 6.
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
  // Adds only the file's path to the error; all checks and the search happen in the text version,
  // which needs no path.
  auto location = locate_yaml_mcp_entry_text(bytes, name);
  if (!location) return std::unexpected(invalid_config_error(path, location.error()));
  return std::move(*location);
}

}  // namespace qm
