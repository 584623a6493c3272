// Independent parses of planned TOML and YAML texts, and the labels of
// header edits shared by the TOML and YAML header editors.
#include "core/clients/edit/format_verify.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/clients/edit/toml_table.hpp"
#include "core/clients/edit/yaml_block.hpp"

// The program linked for start-up keeps yaml-cpp's static initialisers in a
// section of their own instead of the start-up list (cmake/dependencies.cmake);
// these are its bounds, and null where the section does not exist.
extern "C" {
extern void (*const __start_qm_yaml_init_array[])() __attribute__((weak, visibility("hidden")));
extern void (*const __stop_qm_yaml_init_array[])() __attribute__((weak, visibility("hidden")));
}

namespace qm {
namespace {

// Runs yaml-cpp's deferred static initialisers once, in link order, before
// its first use. Nothing else in the program uses iostreams, whose set-up
// they carry.
void initialise_yaml_library() {
  static const bool initialised = [] {
    for (auto* init = __start_qm_yaml_init_array; init != __stop_qm_yaml_init_array; ++init) (*init)();
    return true;
  }();
  (void)initialised;
}

constexpr std::string_view kCorruptReason =
    "the planned edit would corrupt the configuration ({}); no file was changed";

// A parser's failure: its message and, when known, the 1-based line and
// column where it starts.
struct ParseFailure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

std::string positioned(std::size_t line, std::size_t column, std::string_view message) {
  return fmt::format("line {}, column {}: {}", line, column, message);
}

std::string describe(const ParseFailure& failure) {
  return failure.line > 0 ? positioned(failure.line, failure.column, failure.message) : failure.message;
}

bool is_bare_key_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Where a table header of `text` holds, after its brackets and blanks, a
// byte that no key can begin with ("[!]", "[[[", "[" at the end of a line):
// the offset of its line and of that byte. The parser checks that byte only
// with an assertion, which ends a debug build and is undefined behaviour in
// an optimised one, so such a header never reaches it.
struct UnreadableHeader {
  std::size_t line_start = 0;
  std::size_t at = 0;
};
std::optional<UnreadableHeader> unreadable_header_key(std::string_view text) {
  // The parser skips a byte-order mark before the first line.
  const std::size_t skipped = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (const TomlLine& line : scan_toml_lines(text.substr(skipped))) {
    if (!is_toml_header_line(line)) continue;
    const std::string_view body = line.text;
    const auto blanks = [&](std::size_t i) {
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
      return i;
    };
    std::size_t i = blanks(0) + 1;
    const std::size_t after_bracket = i;
    i = blanks(i);
    if (i == after_bracket && i < body.size() && body[i] == '[') i = blanks(i + 1);
    // The end of the text is an error the parser reports itself.
    if (i >= body.size()) continue;
    const char c = body[i];
    if (is_bare_key_byte(c) || c == '"' || c == '\'' || c == ']') continue;
    return UnreadableHeader{skipped + line.offset, skipped + line.offset + i};
  }
  return std::nullopt;
}

// The parser's answer for a text that holds no unreadable header.
std::expected<toml::table, ParseFailure> parse_checked_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    if (begin) return std::unexpected(ParseFailure{std::string(error.description()), begin.line, begin.column});
    return std::unexpected(ParseFailure{std::string(error.description())});
  } catch (const std::exception& error) {
    return std::unexpected(ParseFailure{error.what()});
  }
}

// `text` parsed as TOML. A header the parser must not see is reported where
// it stands, unless the text before its line fails first, as the parser
// would report that.
std::expected<toml::table, ParseFailure> parse_toml(std::string_view text) {
  const std::optional<UnreadableHeader> bad = unreadable_header_key(text);
  if (!bad) return parse_checked_toml(text);
  auto head = parse_checked_toml(text.substr(0, bad->line_start));
  if (!head) return std::unexpected(std::move(head).error());
  const auto [line, column] = line_and_column(text, bad->at);
  const unsigned char c = static_cast<unsigned char>(text[bad->at]);
  const std::string seen =
      c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02X}", c);
  return std::unexpected(ParseFailure{
      fmt::format("expected bare key starting character or string delimiter, saw {}", seen), line, column});
}

std::optional<ParseFailure> toml_failure(std::string_view text) {
  auto parsed = parse_toml(text);
  if (parsed) return std::nullopt;
  return std::move(parsed).error();
}

// A TOML node as a JSON value: tables as objects with their keys sorted, arrays,
// strings, booleans, numbers, and dates and times as their TOML text.
json::Value toml_node_value(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    json::Object object;
    for (const auto& [key, member] : *table) object.push_back(std::string(key.str()), toml_node_value(member));
    return json::Value(std::move(object));
  }
  if (const toml::array* array = node.as_array()) {
    json::Array items;
    for (const toml::node& item : *array) items.push_back(toml_node_value(item));
    return json::Value(std::move(items));
  }
  if (const auto* text = node.as_string()) return json::Value(text->get());
  if (const auto* flag = node.as_boolean()) return json::Value(flag->get());
  if (const auto* integer = node.as_integer()) return json::Value(static_cast<long long>(integer->get()));
  if (const auto* real = node.as_floating_point()) return json::Value(fmt::format("{}", real->get()));
  if (const auto* date = node.as_date()) {
    const toml::date& d = date->get();
    return json::Value(fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day));
  }
  if (const auto* time = node.as_time()) {
    const toml::time& t = time->get();
    return json::Value(fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second));
  }
  if (const auto* moment = node.as_date_time()) {
    const toml::date_time& dt = moment->get();
    return json::Value(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", dt.date.year, dt.date.month, dt.date.day,
                                   dt.time.hour, dt.time.minute, dt.time.second));
  }
  return json::Value();
}

std::optional<ParseFailure> yaml_failure(std::string_view text) {
  initialise_yaml_library();
  try {
    (void)YAML::Load(std::string(text));
    return std::nullopt;
  } catch (const YAML::Exception& error) {
    if (!error.mark.is_null())
      return ParseFailure{error.msg, static_cast<std::size_t>(error.mark.line) + 1,
                          static_cast<std::size_t>(error.mark.column) + 1};
    return ParseFailure{error.msg};
  } catch (const std::exception& error) {
    return ParseFailure{error.what()};
  }
}

std::optional<ParseFailure> yaml_subset_or_parse_failure(std::string_view text) {
  // The subset check comes first: an edit must leave a file that the block
  // editor can read again, not only one that some YAML parser accepts.
  if (auto shape = validate_yaml_shape(text); !shape) return ParseFailure{shape.error()};
  return yaml_failure(text);
}

// How the planned text lines up with the user's file: the number of leading
// lines the edit kept, and of trailing ones.
struct KeptLines {
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  std::size_t head = 0;
  std::size_t tail = 0;
};
KeptLines kept_lines(std::string_view before, std::string_view after) {
  const std::vector<std::string_view> old_lines = split_lines_keep_endings(before);
  const std::vector<std::string_view> new_lines = split_lines_keep_endings(after);
  KeptLines kept{old_lines.size(), new_lines.size(), 0, 0};
  while (kept.head < old_lines.size() && kept.head < new_lines.size() && old_lines[kept.head] == new_lines[kept.head])
    ++kept.head;
  while (kept.tail < old_lines.size() - kept.head && kept.tail < new_lines.size() - kept.head &&
         old_lines[old_lines.size() - 1 - kept.tail] == new_lines[new_lines.size() - 1 - kept.tail])
    ++kept.tail;
  return kept;
}

// The line of the user's file that line `line` of the planned text is, when
// it lies in the part of the text the edit kept: the lines before the first
// changed one, and those after the last.
std::optional<std::size_t> user_line_of(const KeptLines& kept, std::size_t line) {
  if (line >= 1 && line <= kept.head) return line;
  if (line > kept.new_count - kept.tail && line <= kept.new_count) return line - kept.new_count + kept.old_count;
  return std::nullopt;
}

// The full key path of every statement of `text` that starts on a line: the
// header's path for a table header, the table's path and the key for a key.
struct DefiningLine {
  std::size_t number = 0;
  std::vector<std::string> path;
};
std::vector<DefiningLine> toml_defining_lines(std::string_view text) {
  std::vector<DefiningLine> out;
  std::vector<std::string> table;
  for (const TomlLine& line : scan_toml_lines(text)) {
    if (is_toml_header_line(line)) {
      std::string_view code = trim_toml_bytes(line.code());
      // An array-of-tables header names its path too.
      if (code.starts_with("[[") && code.ends_with("]]")) {
        code.remove_prefix(1);
        code.remove_suffix(1);
      }
      table = parse_toml_table_header(code).value_or(std::vector<std::string>{});
      out.push_back({line.index + 1, table});
    } else if (auto key = toml_line_key(line)) {
      std::vector<std::string> path = table;
      path.insert(path.end(), key->begin(), key->end());
      out.push_back({line.index + 1, std::move(path)});
    }
  }
  return out;
}

// For a TOML failure on the planned line `planned`: the user's line that
// already defines (part of) the table or key that line defines, and its path.
std::optional<std::pair<std::size_t, std::vector<std::string>>> toml_user_definition(std::string_view before,
                                                                                     std::string_view after,
                                                                                     std::size_t planned) {
  std::optional<std::vector<std::string>> wanted;
  for (DefiningLine& line : toml_defining_lines(after)) {
    if (line.number == planned) wanted = std::move(line.path);
  }
  if (!wanted || wanted->empty()) return std::nullopt;
  for (const DefiningLine& line : toml_defining_lines(before)) {
    const bool same_start =
        line.path.size() >= wanted->size() && std::equal(wanted->begin(), wanted->end(), line.path.begin());
    if (same_start) return std::pair{line.number, std::move(*wanted)};
  }
  return std::nullopt;
}

// The failure of the planned text `after` told in terms of the user's file
// `before`, so that every line named is a line of that file: a position in
// the kept part of the text as the user's line; one in the text the edit adds
// as the user's line that already defines the same table (TOML), else as the
// place in the file where the added text goes.
std::string describe_planned(const ParseFailure& failure, const std::optional<std::string>& before,
                             std::string_view after, bool is_toml) {
  if (failure.line == 0 || !before) return describe(failure);
  const KeptLines kept = kept_lines(*before, after);
  if (const auto user_line = user_line_of(kept, failure.line))
    return positioned(*user_line, failure.column, failure.message);
  if (is_toml) {
    if (const auto defined = toml_user_definition(*before, after, failure.line))
      return fmt::format("line {} of the file already defines {}, which the edit would define again: {}",
                         defined->first, format_toml_table_header(defined->second), failure.message);
  }
  if (kept.head == 0) return "in the text the edit writes at the start of the file: " + failure.message;
  return fmt::format("in the text the edit writes after line {} of the file: {}", kept.head, failure.message);
}

// The refusal of `after` when `failure_of(after)` reports a failure.
template <typename FailureOf>
std::optional<ClientConfigError> refusal(const std::string& path, const std::optional<std::string>& before,
                                         std::string_view after, std::string_view format_name, FailureOf&& failure_of) {
  // An edit that changes nothing is a no-op of the plan, whatever the file holds.
  if (before && *before == after) return std::nullopt;
  auto failure = failure_of(after);
  if (!failure) return std::nullopt;
  // A file that is broken already is refused with its own fault, at its own position.
  if (before) {
    if (auto own = failure_of(*before))
      return invalid_config_error(
          path, fmt::format("the file does not parse as {} ({}); no file was changed", format_name, describe(*own)));
  }
  const bool is_toml = format_name == "TOML";
  return invalid_config_error(
      path, fmt::format(fmt::runtime(kCorruptReason), describe_planned(*failure, before, after, is_toml)));
}

}  // namespace

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

std::optional<std::string> toml_parse_failure(std::string_view text) {
  if (auto failure = toml_failure(text)) return describe(*failure);
  return std::nullopt;
}

std::optional<TomlDocumentFailure> toml_document_failure(std::string_view text) {
  auto failure = toml_failure(text);
  if (!failure) return std::nullopt;
  return TomlDocumentFailure{std::move(failure->message), failure->line, failure->column};
}

std::expected<std::optional<json::Value>, std::string> toml_document_value(std::string_view text,
                                                                           std::span<const std::string> keys) {
  auto parsed = parse_toml(text);
  if (!parsed) return std::unexpected(describe(parsed.error()));
  const toml::node* node = &*parsed;
  for (const std::string& key : keys) {
    const toml::table* table = node->as_table();
    node = table != nullptr ? table->get(key) : nullptr;
    if (node == nullptr) return std::optional<json::Value>();
  }
  return std::optional<json::Value>(toml_node_value(*node));
}

std::optional<std::string> planned_toml_failure(const std::optional<std::string>& before, std::string_view after) {
  if (auto failure = toml_failure(after)) return describe_planned(*failure, before, after, true);
  return std::nullopt;
}

std::optional<std::string> yaml_parse_failure(std::string_view text) {
  if (auto failure = yaml_failure(text)) return describe(*failure);
  return std::nullopt;
}

std::optional<ClientConfigError> toml_edit_refusal(const std::string& path, const std::optional<std::string>& before,
                                                   std::string_view after) {
  return refusal(path, before, after, "TOML", toml_failure);
}

ClientConfigResult<void> plan_verified_toml_edit(ConfigPlan& plan, const std::string& path,
                                                 const std::optional<std::string>& before, std::string after,
                                                 std::string_view label, bool is_private) {
  if (auto refused = toml_edit_refusal(path, before, after)) return std::unexpected(std::move(*refused));
  return plan_file_edit(plan, path, std::move(after), label, is_private);
}

ClientConfigResult<void> plan_verified_yaml_edit(ConfigPlan& plan, const std::string& path,
                                                 const std::optional<std::string>& before, std::string after,
                                                 std::string_view label, bool is_private) {
  if (auto refused = refusal(path, before, after, "YAML", yaml_subset_or_parse_failure))
    return std::unexpected(std::move(*refused));
  return plan_file_edit(plan, path, std::move(after), label, is_private);
}

HeaderEditLabel header_edit_label(std::string_view header_name, std::optional<std::string_view> value, bool secret) {
  // A credential is a secret whether or not the caller said so.
  if (secret || is_secret_bearing_header_edit(header_name, value)) return {std::string(kSecretBearingLabel), true};
  const bool setting = value.has_value();
  if (header_name == "Authorization")
    return {setting ? "set authorization header" : "clear authorization header", false};
  if (header_name == "X-Quillmesh-Workspace")
    return {setting ? "set workspace header" : "clear workspace header", false};
  return {setting ? "set header" : "clear header", false};
}

}  // namespace qm
