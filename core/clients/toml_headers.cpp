// Reading and editing the headers of a TOML MCP entry. TOML forbids defining
// one table twice, so a header table spelled in two forms at once is refused
// instead of guessed at; dotted keys are read but not rewritten, since a new
// dotted line could not be placed without reordering the user's keys.
#include "core/clients/toml_headers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/json_editor.hpp"

namespace qm {
namespace {

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

// Drops leading whitespace and keeps any at the end. The trimmed view points into s, so the
// distance between the two data pointers is the number of bytes to skip. Blank input returns
// early, because an empty trimmed view need not point into s.
std::string_view trim_start(std::string_view s) {
  const std::string_view t = trim_unicode_whitespace(s);
  return t.empty() ? std::string_view{} : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Returns a prefix of s, so its size can serve as an offset into s; edit_table_headers uses it
// that way to find where the last entry ends.
std::string_view trim_end_bytes(std::string_view s) {
  while (!s.empty() && is_toml_byte_space(s.back())) s.remove_suffix(1);
  return s;
}

// Shared by the reader and the planner, so both refuse a doubled header table with the same text.
std::string defined_twice(std::string_view key) {
  return fmt::format("{} is defined more than once for this MCP entry", key);
}

// The offset of the first `wanted` byte of `text` outside strings, or npos.
std::size_t first_unquoted(std::string_view text, char wanted) {
  // A quoted name may hold the wanted byte itself: in "a=b" = "1" the equals sign at offset 2 is
  // skipped and the result is 6.
  const TomlUnquotedScan scan = find_toml_unquoted(text, wanted);
  return scan.positions.empty() ? std::string_view::npos : scan.positions.front();
}

// The entry of an inline table whose quoted name decodes to `name`;
// entries whose names cannot be read are passed over.
std::optional<std::size_t> find_inline_header_entry(std::string_view text, const std::vector<InlineTableEntry>& entries,
                                                    std::string_view name) {
  // The ranges index text, so it must be the string that the base given to
  // split_inline_table_entries refers to. The first match wins.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = text.substr(entries[i].start, entries[i].end - entries[i].start);
    const std::size_t eq = first_unquoted(entry, '=');
    if (eq == std::string_view::npos) continue;
    const auto decoded = parse_toml_key(trim(entry.substr(0, eq)));
    if (decoded && *decoded == name) return i;
  }
  return std::nullopt;
}

// `text` with `start`..`end` replaced by `replacement`.
std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  // Needs start <= end <= text.size(): with start > end the bytes between them would come out
  // twice, and substr throws for an offset past the end. Equal offsets make a plain insertion, and
  // an empty replacement makes a deletion.
  std::string out;
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start));
  out.append(replacement);
  out.append(text.substr(end));
  return out;
}

// The offset, within `line`, of the first byte after "=" and the spaces or
// tabs that follow it.
std::size_t value_start_after_equals(std::string_view line, std::size_t eq) {
  // eq must be a real offset, since npos + 1 wraps to 0. If nothing follows the equals sign, the
  // result is line.size().
  std::size_t p = eq + 1;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  return p;
}

}  // namespace

// Keeps names unique by a linear search: a name already present keeps its place and takes the new
// value, so the last of several equal names wins. The comparison is exact, which makes A and a two
// headers.
void HeaderMap::set(std::string name, HeaderValue value) {
  for (auto& [key, existing] : m_entries) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  m_entries.emplace_back(std::move(name), std::move(value));
}

// The pointer refers to the value inside m_entries, so use it before the map is changed or
// destroyed.
const HeaderValue* HeaderMap::find(std::string_view name) const {
  for (const auto& [key, value] : m_entries)
    if (key == name) return &value;
  return nullptr;
}

// Gives nothing both for an absent name and for a number or boolean; find tells the two apart.
std::optional<std::string> HeaderMap::string_value(std::string_view name) const {
  const HeaderValue* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  return std::nullopt;
}

// Turns the text of one value into a string, a boolean or a number and refuses anything else, such
// as an array. Callers pass it trimmed: a blank in front would hide the opening quote, and blanks
// on either side fail the number test.
std::expected<HeaderValue, std::string> parse_header_value(std::string_view text, std::string_view table_key) {
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    auto decoded = parse_toml_string(text);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return HeaderValue(std::move(*decoded));
  }
  if (text == "true") return HeaderValue(true);
  if (text == "false") return HeaderValue(false);
  if (!text.empty()) {
    // The trim comparison refuses a number with blanks around it, whatever json::parse makes of
    // them. The number is kept as its text and not converted, so its digits stay as written.
    auto parsed = json::parse(text);
    if (parsed && parsed->is_number() && trim(text) == text)
      return HeaderValue(json::Number{std::string(parsed->as_number().text)});
  }
  return std::unexpected(fmt::format("unsupported {} value", table_key));
}

// Cuts the text between the braces at commas outside strings and returns trimmed ranges, each
// moved by base so that it indexes the caller's larger text. With base 0, a space followed by "A"
// = "1", "B" = "2" gives 1..10 and 12..21. Brackets are not tracked: the comma in [1, 2] cuts too,
// and the first piece then ends in [1, which parse_header_value refuses.
std::expected<std::vector<InlineTableEntry>, std::string> split_inline_table_entries(std::string_view inside,
                                                                                     std::size_t base,
                                                                                     std::string_view table_key) {
  std::vector<InlineTableEntry> entries;
  const auto push = [&](std::size_t from, std::size_t to) {
    std::size_t s = from;
    std::size_t e = to;
    while (s < e && is_toml_byte_space(inside[s])) ++s;
    while (e > s && is_toml_byte_space(inside[e - 1])) --e;
    // Blank parts are dropped, so {} gives no entries.
    if (s < e) entries.push_back({base + s, base + e});
  };
  const TomlUnquotedScan commas = find_toml_unquoted(inside, ',');
  // An open string swallows the commas after it, so the cuts made so far would not show the real
  // entries.
  if (commas.open_string) return std::unexpected(fmt::format("unterminated string in {}", table_key));
  std::size_t part = 0;
  for (const std::size_t comma : commas.positions) {
    push(part, comma);
    part = comma + 1;
  }
  // The part after the last comma is still due; without commas it is the whole text.
  push(part, inside.size());
  return entries;
}

// Has three outcomes: an error, an empty optional when no line defines the key, or the first
// matching line with its headers decoded. The lines up to that one are checked for UTF-8 as they
// pass, so bad bytes in an unrelated key also refuse the table. Lines after the match are not
// looked at here.
std::expected<std::optional<InlineHeaderTable>, std::string> read_inline_header_table(std::string_view table_text,
                                                                                      std::string_view table_key) {
  const std::vector<std::string> wanted{std::string(table_key)};
  for (const TomlLine& line : scan_toml_lines(table_text)) {
    if (auto bad = utf8_error_text(line.text)) return std::unexpected(std::move(*bad));
    // The whole key path must equal the single key, so http_headers.A, a path of two, is left to
    // read_dotted_header_keys.
    if (toml_line_key(line) != wanted) continue;

    const std::string_view value = trim(toml_line_value(line));
    // The size test must come first, because front() and back() on an empty view are undefined.
    if (value.size() < 2 || value.front() != '{' || value.back() != '}')
      return std::unexpected(fmt::format("{} is not an inline table", table_key));
    const std::string_view inside = value.substr(1, value.size() - 2);
    // Base 0 makes the ranges relative to inside, as the loop below needs them. edit_table_headers
    // splits the line again with offsets into the table text.
    auto entries = split_inline_table_entries(inside, 0, table_key);
    if (!entries) return std::unexpected(std::move(entries).error());
    InlineHeaderTable table;
    table.line_index = line.index;
    table.line_start = line.offset;
    // line.text includes its own line end, so the range covers the whole line and deleting it
    // leaves no empty line behind.
    table.line_end = line.offset + line.text.size();
    for (const InlineTableEntry& entry : *entries) {
      const std::string_view text = inside.substr(entry.start, entry.end - entry.start);
      const std::size_t entry_eq = first_unquoted(text, '=');
      if (entry_eq == std::string_view::npos) return std::unexpected(fmt::format("invalid {} entry", table_key));
      // A header name is a key: bare (`Authorization`) or quoted.
      auto name = parse_toml_key(trim(text.substr(0, entry_eq)));
      if (!name) return std::unexpected(fmt::format("{} has a header name this tool cannot read", table_key));
      auto header_value = parse_header_value(trim(text.substr(entry_eq + 1)), table_key);
      if (!header_value) return std::unexpected(std::move(header_value).error());
      table.headers.set(std::move(*name), std::move(*header_value));
    }
    return std::optional<InlineHeaderTable>(std::move(table));
  }
  return std::optional<InlineHeaderTable>();
}

// Collects lines such as http_headers.A = "1". The prefix and the dot are tested on the raw text
// first, so lines for other keys are passed over without parsing them, while a line that does
// start this way must parse in full or the read fails. The ranges cover whole lines, which lets
// edit_table_headers delete them.
std::expected<std::vector<HeaderEntry>, std::string> read_dotted_header_keys(std::string_view table_text,
                                                                             std::string_view table_key) {
  std::vector<HeaderEntry> entries;
  for (const TomlLine& line : scan_toml_lines(table_text)) {
    // A continued line is the inside of a multi-line value and may merely look like a key.
    if (line.continued) continue;
    const std::string_view body = toml_line_body(line.text);
    if (auto bad = utf8_error_text(body)) return std::unexpected(std::move(*bad));
    std::string_view rest = trim_start(line.code());
    if (!rest.starts_with(table_key)) continue;
    rest.remove_prefix(table_key.size());
    while (!rest.empty() && is_toml_byte_space(rest.front())) rest.remove_prefix(1);
    // Passes over http_headers = { ... } and longer names such as http_headers_x, which share the
    // prefix.
    if (!rest.starts_with('.')) continue;
    auto key = toml_line_key(line);
    // The path must be the table key and one name: http_headers.a.b has three parts and is
    // refused.
    if (!key || key->size() != 2) return std::unexpected(fmt::format("invalid {} entry", table_key));
    auto value = parse_header_value(trim(toml_line_value(line)), table_key);
    if (!value) return std::unexpected(std::move(value).error());
    entries.push_back(
        {std::move((*key)[1]), std::move(*value), line.index, line.offset, line.offset + line.text.size()});
  }
  return entries;
}

// Expects text that begins with the sub-table's own header line, as find_header_subtable_spans
// cuts it; that line has index 0 and is skipped. Other lines must be blank, a comment, a
// continuation, or one plain key with a readable value. A line that is none of these fails the
// whole read, so no edit starts from a table read in part.
std::expected<std::vector<HeaderEntry>, std::string> read_header_subtable_entries(std::string_view subtable_text,
                                                                                  std::string_view table_key) {
  std::vector<HeaderEntry> entries;
  for (const TomlLine& line : scan_toml_lines(subtable_text)) {
    if (line.index == 0 || line.continued) continue;
    if (trim(line.code()).empty()) continue;
    const auto key = toml_line_key(line);
    if (!key || key->size() != 1)
      return std::unexpected(fmt::format("{} has an entry this tool cannot edit", table_key));
    auto value = parse_header_value(trim(toml_line_value(line)), table_key);
    if (!value) return std::unexpected(std::move(value).error());
    entries.push_back(
        {std::move(key->front()), std::move(*value), line.index, line.offset, line.offset + line.text.size()});
  }
  return entries;
}

// g++ 12 at -O2 and above takes reads of the std::optional `open` for reads of
// uninitialised memory; every read is guarded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::expected<std::vector<TableSpan>, std::string> find_header_subtable_spans(std::string_view text,
                                                                              std::string_view table_header_line,
                                                                              ClientKind kind) {
  // The entry's path is extended by the client's table key: for Grok, [mcp_servers.quill-mesh]
  // becomes the three keys mcp_servers, quill-mesh and headers.
  auto path = parse_toml_table_header(table_header_line);
  if (!path) return std::unexpected("Quillmesh MCP table header cannot be parsed");
  path->emplace_back(toml_header_table_key(kind));
  // A span runs from its header line to the next table header or the end of the text. For Grok and
  // the entry [e], the lines [e], url=1, [e.headers], A=1 and [x], each ended by one line feed,
  // give the span 10..26. Repeated sub-tables give several spans, which the callers refuse.
  std::vector<TableSpan> spans;
  std::optional<std::size_t> open;
  for (const TomlLine& line : scan_toml_lines(text)) {
    if (!is_toml_header_line(line)) continue;
    if (open) spans.push_back({*open, line.offset});
    open.reset();
    // A header line with bad UTF-8 has already closed the span before it, but it cannot open one
    // itself.
    if (utf8_error_text(line.text)) continue;
    // The parsed key lists are compared, so two spellings that parse to the same keys count as the
    // same table.
    if (parse_toml_table_header(line.code()) == path) open = line.offset;
  }
  if (open) spans.push_back({*open, text.size()});
  return spans;
}
#pragma GCC diagnostic pop

// Looks for the headers in the inline, dotted and sub-table forms and accepts at most one of them.
// An empty optional means that there is no header table, also when the entry itself is missing,
// while an empty map means a table without headers.
std::expected<std::optional<HeaderMap>, std::string> read_toml_entry_headers(std::string_view text,
                                                                             std::string_view table_header_line,
                                                                             ClientKind kind) {
  const std::string_view key = toml_header_table_key(kind);
  auto spans = find_header_subtable_spans(text, table_header_line, kind);
  if (!spans) return std::unexpected(std::move(spans).error());
  if (spans->size() >= 2) return std::unexpected(defined_twice(key));

  std::vector<HeaderMap> sources;
  if (const auto table = find_toml_table_span(text, table_header_line)) {
    const std::string_view table_text = text.substr(table->start, table->end - table->start);
    auto inline_table = read_inline_header_table(table_text, key);
    if (!inline_table) return std::unexpected(std::move(inline_table).error());
    // The table counts as a source even when it is {}, so {} next to a sub-table is still a double
    // definition.
    if (*inline_table) sources.push_back(std::move((*inline_table)->headers));
    auto dotted = read_dotted_header_keys(table_text, key);
    if (!dotted) return std::unexpected(std::move(dotted).error());
    if (!dotted->empty()) {
      HeaderMap map;
      for (HeaderEntry& entry : *dotted) map.set(std::move(entry.name), std::move(entry.value));
      sources.push_back(std::move(map));
    }
  }
  // The sub-table is read even when the entry's own table was not found, and it counts as a source
  // even without entries.
  if (spans->size() == 1) {
    const TableSpan& sub = spans->front();
    auto entries = read_header_subtable_entries(text.substr(sub.start, sub.end - sub.start), key);
    if (!entries) return std::unexpected(std::move(entries).error());
    HeaderMap map;
    for (HeaderEntry& entry : *entries) map.set(std::move(entry.name), std::move(entry.value));
    sources.push_back(std::move(map));
  }
  if (sources.empty()) return std::optional<HeaderMap>();
  if (sources.size() > 1) return std::unexpected(defined_twice(key));
  return std::optional<HeaderMap>(std::move(sources.front()));
}

// For http_headers, A and 1 this gives http_headers = { "A" = "1" }. The doubled braces are how
// fmt writes single ones. The line end is left to the caller.
std::string format_inline_header_line(std::string_view table_key, std::string_view name, std::string_view value) {
  return fmt::format("{} = {{ {} = {} }}", table_key, toml_quote(name), toml_quote(value));
}

// Returns the whole table text with one header set, or cleared when value is empty, in the form
// the table already uses. Sub-tables lie outside this text, so plan_toml_entry_header must rule
// them out before calling. Clearing a header that is absent returns the text unchanged and is not
// an error.
std::expected<std::string, std::string> edit_table_headers(std::string_view table_text, ClientKind kind,
                                                           std::string_view name, std::optional<std::string_view> value,
                                                           std::string_view newline) {
  const std::string_view key = toml_header_table_key(kind);
  auto inline_table = read_inline_header_table(table_text, key);
  if (!inline_table) return std::unexpected(std::move(inline_table).error());
  auto dotted = read_dotted_header_keys(table_text, key);
  if (!dotted) return std::unexpected(std::move(dotted).error());

  if (!dotted->empty() && *inline_table) return std::unexpected(defined_twice(key));
  if (!dotted->empty()) {
    if (value) return std::unexpected(fmt::format("{} uses dotted keys; edit the header by hand", key));
    std::string out(table_text);
    // Remove from the last line backwards so earlier offsets stay valid.
    for (auto it = dotted->rbegin(); it != dotted->rend(); ++it)
      if (it->name == name) out.erase(it->line_start, it->line_end - it->line_start);
    return out;
  }
  if (!*inline_table) {
    if (!value) return std::string(table_text);
    // There is no table to extend yet, so a complete new line goes to set_toml_key_line, which
    // places it within the table.
    return set_toml_key_line(table_text, key, format_inline_header_line(key, name, *value), newline);
  }

  const InlineHeaderTable& table = **inline_table;
  const std::string_view line = table_text.substr(table.line_start, table.line_end - table.line_start);
  const std::size_t eq = first_unquoted(line, '=');
  // The opening brace is searched after the equals sign, and the closing one is the last before
  // the comment, so a comment such as # {x} does not shift the range.
  const std::size_t open = line.find('{', eq == std::string_view::npos ? 0 : eq + 1);
  const std::string_view before_comment = strip_toml_comment(toml_line_body(line));
  const std::size_t close = before_comment.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::unexpected(fmt::format("{} is not an inline table", key));
  // With this base the entry ranges index table_text, which is what find_inline_header_entry and
  // splice are given below.
  const std::size_t inside_start = table.line_start + open + 1;
  const std::string_view inside = line.substr(open + 1, close - open - 1);
  auto entries = split_inline_table_entries(inside, inside_start, key);
  if (!entries) return std::unexpected(std::move(entries).error());
  const auto found = find_inline_header_entry(table_text, *entries, name);

  if (value) {
    const std::string quoted = toml_quote(*value);
    if (found) {
      const InlineTableEntry& entry = (*entries)[*found];
      const std::string_view text = table_text.substr(entry.start, entry.end - entry.start);
      // The replaced range starts after the equals sign and its blanks, so the name keeps its
      // spelling: "B"='2' set to 3 becomes "B"="3". The search cannot fail here, since the entry
      // was matched by the name before its equals sign.
      const std::size_t value_start = entry.start + value_start_after_equals(text, first_unquoted(text, '='));
      return splice(table_text, value_start, entry.end, quoted);
    }
    const std::string addition = fmt::format("{} = {}", toml_quote(name), quoted);
    const std::size_t content = trim_end_bytes(inside).size();
    // An empty table takes the pair with a space on each side and no comma, so {} becomes { "A" =
    // "1" }.
    if (trim_toml_bytes(inside).empty()) return splice(table_text, inside_start, inside_start, " " + addition + " ");
    // The comma goes directly after the last entry and ahead of the blanks before the brace. For {
    // "A" = "1" } content is 10, and the space at that offset ends up behind the new pair.
    return splice(table_text, inside_start + content, inside_start + content, ", " + addition);
  }
  if (!found) return std::string(table_text);
  // Clearing the single remaining header removes the whole line instead of leaving {} behind.
  if (entries->size() == 1) return set_toml_key_line(table_text, key, std::nullopt, newline);
  const std::size_t i = *found;
  // An entry with a follower is deleted up to the start of that follower, which takes its comma
  // along. With entries at 1..10 and 12..21, clearing the first deletes 1..12 and clearing the
  // second deletes 10..21.
  if (i + 1 < entries->size()) return splice(table_text, (*entries)[i].start, (*entries)[i + 1].start, "");
  // i is at least 1 here, because the last of two or more entries cannot have index 0.
  return splice(table_text, (*entries)[i - 1].end, (*entries)[i].end, "");
}

// Does for a sub-table what edit_table_headers does for the entry's own table; the result replaces
// the whole span. Clearing deletes the header's line but leaves the sub-table's header line in
// place, even when no entries remain.
std::expected<std::string, std::string> edit_header_subtable(std::string_view subtable_text, std::string_view table_key,
                                                             std::string_view name,
                                                             std::optional<std::string_view> value,
                                                             std::string_view newline) {
  auto entries = read_header_subtable_entries(subtable_text, table_key);
  if (!entries) return std::unexpected(std::move(entries).error());
  const auto found =
      std::find_if(entries->begin(), entries->end(), [&](const HeaderEntry& e) { return e.name == name; });
  if (found != entries->end()) {
    if (!value) return splice(subtable_text, found->line_start, found->line_end, "");
    const std::string_view line = subtable_text.substr(found->line_start, found->line_end - found->line_start);
    const std::string_view body = toml_line_body(line);
    const std::size_t value_start = value_start_after_equals(line, first_unquoted(line, '='));
    const std::size_t comment = strip_toml_comment(body).size();
    // In Authorization = "old"   # token the value starts at 16 and the comment at 24. Stepping
    // back over the blanks ends the value at 21, so the spacing and the comment survive. The max
    // keeps the end from falling before the start.
    std::size_t value_end = std::max(value_start, comment);
    while (value_end > value_start && is_toml_byte_space(line[value_end - 1])) --value_end;
    return splice(subtable_text, found->line_start + value_start, found->line_start + value_end, toml_quote(*value));
  }
  if (!value) return std::string(subtable_text);

  // The new line goes after the last line that is not blank, counting comments and the table
  // header, so blank lines before the next table stay behind it.
  std::size_t insert_at = 0;
  for (const TomlLine& line : scan_toml_lines(subtable_text)) {
    // The search stops at the end marker, or the new header would land outside the managed block.
    // A continued line with the same text is part of a value and does not count.
    if (!line.continued && toml_line_body(line.text) == kTomlBlockEndMarker) break;
    if (!trim_toml_bytes(line.text).empty()) insert_at = line.offset + line.text.size();
  }
  std::string insertion;
  const std::string_view before = subtable_text.substr(0, insert_at);
  // If the text stops without a line end, the new pair would otherwise be glued to the last line.
  if (!before.empty() && !before.ends_with('\n')) insertion.append(newline);
  insertion += fmt::format("{} = {}", toml_quote(name), toml_quote(*value));
  insertion.append(newline);
  return splice(subtable_text, insert_at, insert_at, insertion);
}

// Plans one header change on top of the text already planned for path, if there is one, so calls
// in a row add up. All forms of the header table are read before the new text is built, and plan
// is not passed on for changing until the last call, so the refusals above that call leave it as
// it was.
ClientConfigResult<void> plan_toml_entry_header(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                std::string_view table_header_line, std::string_view name,
                                                std::optional<std::string_view> value, bool secret) {
  auto current = current_or_planned_text(plan.changes, path);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  if (!*current) return std::unexpected(invalid_config_error(path, "file does not exist"));
  // The views cut from text below point into current, which has to stay alive and unchanged until
  // the end; updated is a string of its own.
  const std::string& text = **current;
  const std::string_view key = toml_header_table_key(kind);
  const std::string_view newline = toml_newline(text);
  const auto invalid = [&](std::string reason) { return std::unexpected(invalid_config_error(path, reason)); };

  const auto table = find_toml_table_span(text, table_header_line);
  if (!table) return invalid("Quillmesh MCP table does not exist");
  const std::string_view table_text = std::string_view(text).substr(table->start, table->end - table->start);

  auto spans = find_header_subtable_spans(text, table_header_line, kind);
  if (!spans) return invalid(std::move(spans).error());
  if (spans->size() >= 2) return invalid(defined_twice(key));

  auto inline_table = read_inline_header_table(table_text, key);
  if (!inline_table) return invalid(std::move(inline_table).error());
  auto dotted = read_dotted_header_keys(table_text, key);
  if (!dotted) return invalid(std::move(dotted).error());
  const bool in_table = inline_table->has_value() || !dotted->empty();

  std::string updated;
  if (spans->size() == 1) {
    // The sub-table cannot be edited next to an inline or dotted form, since a change to one would
    // leave the other standing with its own values.
    if (in_table) return invalid(defined_twice(key));
    const TableSpan& sub = spans->front();
    auto edited =
        edit_header_subtable(std::string_view(text).substr(sub.start, sub.end - sub.start), key, name, value, newline);
    if (!edited) return invalid(std::move(edited).error());
    updated = splice(text, sub.start, sub.end, *edited);
  } else if (kind == ClientKind::Grok && value && !in_table) {
    // Grok's first header becomes a sub-table after the entry's table, or
    // just inside the managed block when the table is the block's last one.
    std::size_t insert_at = table->end;
    if (const auto marker = find_block_end_marker_line(table_text, table->start)) insert_at = *marker;
    const std::string_view before = std::string_view(text).substr(0, insert_at);
    std::string insertion;
    // The first line feed ends an unfinished last line, the second makes the blank line in front
    // of the sub-table. A last line url = "u" without a line end gets both, and text that already
    // ends in a blank line gets neither. normalize_newlines then turns them into the file's own
    // line ends.
    if (!before.empty() && !before.ends_with('\n') && !before.ends_with('\r')) insertion.push_back('\n');
    if (!ends_with_blank_line(before)) insertion.push_back('\n');
    auto path_keys = parse_toml_table_header(table_header_line);
    if (!path_keys) return invalid("Quillmesh MCP table header cannot be parsed");
    path_keys->emplace_back(key);
    insertion +=
        fmt::format("{}\n{} = {}\n", format_toml_table_header(*path_keys), toml_quote(name), toml_quote(*value));
    updated = splice(text, insert_at, insert_at, normalize_newlines(insertion, newline));
  } else {
    // Grok also comes here when it clears, or when it already has an inline or dotted form.
    // Clearing with no form present gives the same text back, and then nothing is planned.
    auto edited = edit_table_headers(table_text, kind, name, value, newline);
    if (!edited) return invalid(std::move(edited).error());
    updated = splice(text, table->start, table->end, *edited);
  }

  // The name and value count here as well as the flag, so setting Authorization is labelled and
  // kept private even when secret is false.
  const HeaderEditLabel label = header_edit_label(name, value, secret);
  return plan_verified_toml_edit(plan, path, *current, std::move(updated), label.label, label.is_private);
}

}  // namespace qm
