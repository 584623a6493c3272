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

std::optional<ParseFailure> toml_failure(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    if (begin) return ParseFailure{std::string(error.description()), begin.line, begin.column};
    return ParseFailure{std::string(error.description())};
  } catch (const std::exception& error) {
    return ParseFailure{error.what()};
  }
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

std::optional<std::string> toml_parse_failure(std::string_view text) {
  if (auto failure = toml_failure(text)) return describe(*failure);
  return std::nullopt;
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
