// Line-level TOML primitives. They recognise only what the MCP tables need
// and leave every other byte alone; a full parse verifies each result.
#include "core/clients/edit/toml_table.hpp"

#include <cstdint>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

namespace {

// The string a byte of TOML text lies in.
enum class Quote : std::uint8_t { none, basic, literal, multi_basic, multi_literal };

// The number of bytes equal to `c` from `i` on.
std::size_t run_length(std::string_view text, std::size_t i, char c) {
  // The bound is checked before the byte is read, so an `i` at or past the end gives 0.
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == c) ++n;
  return n;
}

// Reads the byte at `i` in `quote` and returns the index of the next byte to
// read. `outside` is set when the byte is ordinary text outside any string
// (not a quotation mark that opens or closes one). A multi-line string closes
// at the last three of a run of up to five quotation marks, as TOML reads it.
std::size_t step_toml_byte(std::string_view text, std::size_t i, Quote& quote, bool& outside) {
  // Callers carry `quote` from byte to byte and must continue at the returned index. That index
  // can lie past the end, for instance after a trailing backslash, so their loops test with `<`.
  outside = false;
  const char c = text[i];
  switch (quote) {
    case Quote::none:
      if (c == '"' || c == '\'') {
        // Two quotation marks are not a triple: `""` opens a basic string here and the next step
        // closes it.
        const bool triple = run_length(text, i, c) >= 3;
        if (triple) {
          quote = c == '"' ? Quote::multi_basic : Quote::multi_literal;
          return i + 3;
        }
        quote = c == '"' ? Quote::basic : Quote::literal;
        return i + 1;
      }
      outside = true;
      return i + 1;
    case Quote::basic:
      // The escaped byte is skipped unread, so `\"` does not close the string.
      if (c == '\\') return i + 2;
      if (c == '"') quote = Quote::none;
      return i + 1;
    case Quote::literal:
      if (c == '\'') quote = Quote::none;
      return i + 1;
    case Quote::multi_basic:
    case Quote::multi_literal: {
      if (c == '\\' && quote == Quote::multi_basic) return i + 2;
      const char closer = quote == Quote::multi_basic ? '"' : '\'';
      if (c != closer) return i + 1;
      // The whole run is consumed at once. In `a""""` the four marks are one content mark and the
      // closer, while a run of one or two stays content.
      const std::size_t n = run_length(text, i, closer);
      if (n >= 3) quote = Quote::none;
      return i + n;
    }
  }
  return i + 1;
}

// The state carried from one line to the next.
struct ScanState {
  // Together with depth this tells whether the next line starts a new statement: it does only when
  // no string is open and depth is 0.
  Quote quote = Quote::none;
  // Open arrays and inline tables of the current value.
  std::size_t depth = 0;
};

// Scans the body of one line (without its ending) in `state`; returns the
// offset of its comment, or npos. Brackets of a header line are not counted.
std::size_t scan_line_body(std::string_view body, ScanState& state, bool header) {
  std::size_t i = 0;
  while (i < body.size()) {
    bool outside = false;
    const std::size_t next = step_toml_byte(body, i, state.quote, outside);
    if (outside) {
      const char c = body[i];
      // The state is left as it stands before the comment, so quotation marks and brackets in a
      // comment have no effect on later lines.
      if (c == '#') return i;
      // Counting header brackets would let an unclosed `[name` raise depth and turn all following
      // lines into a continuation.
      if (!header) {
        if (c == '[' || c == '{') {
          ++state.depth;
        } else if ((c == ']' || c == '}') && state.depth > 0) {
          --state.depth;
        }
      }
    }
    i = next;
  }
  // A single-line string cannot go on past its line.
  if (state.quote == Quote::basic || state.quote == Quote::literal) state.quote = Quote::none;
  return std::string_view::npos;
}

bool starts_header(std::string_view body) {
  const std::string_view t = trim_toml_bytes(body);
  return !t.empty() && t.front() == '[';
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The ending of `line`, or `fallback` when it has none.
std::string_view line_ending_or(std::string_view line, std::string_view fallback) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\n')) return "\n";
  return fallback;
}

// The parts of `text` between the unquoted `separator` bytes, trimmed and
// each read as a key; nothing when one is not a key.
std::optional<std::vector<std::string>> parse_dotted_key(std::string_view text, char separator) {
  // Separators inside quotation marks are not reported, so `a."b.c"` splits into `a` and `b.c`.
  const TomlUnquotedScan scan = find_toml_unquoted(text, separator);
  if (scan.open_string) return std::nullopt;
  std::vector<std::string> path;
  std::size_t from = 0;
  // Runs once more than there are separators, to take the part after the last one. An empty part,
  // as in `a..b`, is not a key and fails the whole path.
  for (std::size_t k = 0; k <= scan.positions.size(); ++k) {
    const std::size_t to = k < scan.positions.size() ? scan.positions[k] : text.size();
    auto key = parse_toml_key(trim_unicode_whitespace(text.substr(from, to - from)));
    if (!key) return std::nullopt;
    path.push_back(std::move(*key));
    from = to + 1;
  }
  return path;
}

}  // namespace

// A single CRLF anywhere selects CRLF; text without one, including empty text, gets LF.
std::string_view toml_newline(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

bool is_toml_byte_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim_toml_bytes(std::string_view text) {
  while (!text.empty() && is_toml_byte_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_toml_byte_space(text.back())) text.remove_suffix(1);
  return text;
}

// The pieces are views into `text` and join back to exactly the same bytes. `a\nb` gives `a\n` and
// `b`; a final newline adds no empty line, and empty text gives no lines.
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

// The LF must go first so that the CR of a CRLF pair becomes the last byte. At most one of each is
// removed.
std::string_view toml_line_body(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

TomlUnquotedScan find_toml_unquoted(std::string_view text, char wanted) {
  TomlUnquotedScan out;
  Quote quote = Quote::none;
  std::size_t i = 0;
  while (i < text.size()) {
    bool outside = false;
    const std::size_t next = step_toml_byte(text, i, quote, outside);
    if (outside && text[i] == wanted) out.positions.push_back(i);
    i = next;
  }
  // Tells callers that the text ended inside a string, in which case the positions cover only what
  // came before it.
  out.open_string = quote != Quote::none;
  return out;
}

// One state runs through all lines, so a line inside a multi-line string or open array is known as
// such. The other functions depend on this to avoid taking string content for keys, headers or
// markers.
std::vector<TomlLine> scan_toml_lines(std::string_view text) {
  std::vector<TomlLine> lines;
  ScanState state;
  std::size_t offset = 0;
  for (const std::string_view raw : split_lines_keep_endings(text)) {
    TomlLine line;
    line.text = raw;
    line.offset = offset;
    line.index = lines.size();
    line.continued = state.quote != Quote::none || state.depth > 0;
    const std::string_view body = toml_line_body(raw);
    // The check for continuation comes first because a line inside an array may also begin with
    // `[`.
    const bool header = !line.continued && starts_header(body);
    const std::size_t comment = scan_line_body(body, state, header);
    // The code part ends at the comment, or at the line ending when there is none, so `a = 1 # x`
    // keeps `a = 1 `.
    line.code_size = comment == std::string_view::npos ? body.size() : comment;
    line.continues = state.quote != Quote::none || state.depth > 0;
    lines.push_back(line);
    offset += raw.size();
  }
  return lines;
}

// `first` must be a valid index. A value that is never closed runs to the last line.
std::size_t toml_statement_last_line(const std::vector<TomlLine>& lines, std::size_t first) {
  std::size_t last = first;
  while (last + 1 < lines.size() && lines[last].continues) ++last;
  return last;
}

bool is_toml_header_line(const TomlLine& line) { return !line.continued && starts_header(line.code()); }

// The path is decoded, so `"a" = 1` and `a = 1` give the same key.
std::optional<std::vector<std::string>> toml_line_key(const TomlLine& line) {
  if (line.continued || is_toml_header_line(line)) return std::nullopt;
  const std::string_view code = line.code();
  const TomlUnquotedScan eq = find_toml_unquoted(code, '=');
  if (eq.positions.empty()) return std::nullopt;
  // The first unquoted equals sign ends the key. In `"x=y" = 1` the one inside the quotation marks
  // is passed over.
  return parse_dotted_key(code.substr(0, eq.positions.front()), '.');
}

// Returns a view into the line, with the comment left out. For a value that spans lines this is
// only the part on its first line. The result is empty both without an equals sign and with
// nothing after it.
std::string_view toml_line_value(const TomlLine& line) {
  const std::string_view code = line.code();
  const TomlUnquotedScan eq = find_toml_unquoted(code, '=');
  if (eq.positions.empty()) return {};
  return trim_toml_bytes(code.substr(eq.positions.front() + 1));
}

std::string format_toml_table_header(const std::vector<std::string>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    // A part that is empty or holds a byte such as a dot is quoted, so the path a, b.c becomes
    // `[a."b.c"]` and reads back as two parts.
    out += is_bare_key(path[i]) ? path[i] : toml_quote(path[i]);
  }
  out.push_back(']');
  return out;
}

std::string_view strip_toml_comment(std::string_view line) {
  ScanState state;
  // The header flag only turns off bracket counting, which has no use here because the state is
  // dropped. A `#` inside quotation marks is kept.
  const std::size_t comment = scan_line_body(line, state, true);
  return comment == std::string_view::npos ? line : line.substr(0, comment);
}

// The span starts at the header line and includes everything before the next header. Lines that
// only look like headers inside strings or arrays do not end it.
std::optional<TableSpan> find_toml_table_span(std::string_view text, std::string_view header_line) {
  const auto wanted = parse_toml_table_header(header_line);
  if (!wanted) return std::nullopt;
  std::optional<std::size_t> start;
  for (const TomlLine& line : scan_toml_lines(text)) {
    if (!is_toml_header_line(line)) continue;
    // Any header ends the span, including a subtable such as `[a.b]` after `[a]` or an array of
    // tables. If the wanted header occurs twice, the first is used.
    if (start) return TableSpan{*start, line.offset};
    // Decoded paths are compared, not bytes, so spacing, quoting and a trailing comment make no
    // difference.
    if (parse_toml_table_header(line.code()) == wanted) start = line.offset;
  }
  if (!start) return std::nullopt;
  return TableSpan{*start, text.size()};
}

std::optional<std::vector<std::string>> parse_toml_table_header(std::string_view line) {
  const std::string_view text = trim_unicode_whitespace(strip_toml_comment(line));
  // Array-of-tables headers are refused, so they can end a table span but never be the one
  // searched for.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']' || text.starts_with("[[")) return std::nullopt;
  return parse_dotted_key(text.substr(1, text.size() - 2), '.');
}

// Expects text already trimmed, since a space is not a bare-key byte. Quoted text may decode to
// any string, while unquoted text must be a bare key.
std::optional<std::string> parse_toml_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '"' || text.front() == '\'') {
    auto decoded = parse_toml_string(text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  if (!is_bare_key(text)) return std::nullopt;
  return std::string(text);
}

std::expected<std::string, std::string> parse_toml_string(std::string_view text) {
  // Literal strings have no escapes, so the inner bytes are taken as they are. The size test keeps
  // a lone quotation mark from serving as both ends.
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

// Replaces, inserts or, without a replacement, removes the line of `key`, copying other lines byte
// for byte. Headers inside `section` are not treated as boundaries, so pass the text of a single
// table.
std::string set_toml_key_line(std::string_view section, std::string_view key,
                              std::optional<std::string_view> replacement, std::string_view newline) {
  std::string out;
  // The two extra bytes leave room for a CRLF after the replacement.
  out.reserve(section.size() + (replacement ? replacement->size() + 2 : 0));
  const std::vector<TomlLine> lines = scan_toml_lines(section);
  const std::vector<std::string> wanted{std::string(key)};
  bool done = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TomlLine& line = lines[i];
    // Only the first match is changed; a later line with the same key is copied as it is.
    if (done) {
      out.append(line.text);
      continue;
    }
    // Reaching the marker first means the key was not found above it, so the new line goes in just
    // before it. Keys after the marker are left alone.
    if (!line.continued && toml_line_body(line.text) == kTomlBlockEndMarker) {
      if (replacement) {
        out.append(*replacement);
        out.append(line_ending_or(line.text, newline));
      }
      out.append(line.text);
      done = true;
    } else if (toml_line_key(line) == wanted) {
      // A value that spans lines (a multi-line string or array) goes whole.
      const std::size_t last = toml_statement_last_line(lines, i);
      if (replacement) {
        out.append(*replacement);
        out.append(line_ending_or(lines[last].text, newline));
      }
      // Jumps over the rest of the old value; otherwise the tail of a multi-line array would
      // remain without its key.
      i = last;
      done = true;
    } else {
      out.append(line.text);
    }
  }
  if (!done && replacement) {
    // Without this, a section whose last line has no ending would have the new key joined onto
    // that line.
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append(newline);
    out.append(*replacement);
    out.append(newline);
  }
  return out;
}

bool ends_with_blank_line(std::string_view text) {
  return (text.size() >= 2 && text.ends_with("\n\n")) || (text.size() >= 4 && text.ends_with("\r\n\r\n"));
}

// The section is scanned from its start, so a marker inside a multi-line string is ignored.
// `first_offset` is where the section begins in the larger text: with 100 and a marker at 40, the
// result is 140.
std::optional<std::size_t> find_block_end_marker_line(std::string_view section, std::size_t first_offset) {
  for (const TomlLine& line : scan_toml_lines(section)) {
    if (!line.continued && toml_line_body(line.text) == kTomlBlockEndMarker) return first_offset + line.offset;
  }
  return std::nullopt;
}

}  // namespace qm
