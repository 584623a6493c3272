// The product's MCP entry across the three file formats.
#include "core/clients/mcp_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/json_client_entries.hpp"
#include "core/clients/skill_plans.hpp"
#include "core/clients/toml_headers.hpp"

namespace qm {
namespace {

constexpr std::string_view kRmcpFlag = "experimental_use_rmcp_client";
constexpr std::string_view kRmcpFlagLine = "experimental_use_rmcp_client = true";
// The line of Codex's managed block that keeps the user's own value of the
// remote-MCP flag while setup has it turned on, so that the removal of the
// entry gives it back; "unset" when the user's `[features]` had no such key.
constexpr std::string_view kRmcpPriorPrefix = "# experimental_use_rmcp_client was ";
constexpr std::string_view kRmcpPriorSuffix = " before Quillmesh turned it on";
constexpr std::string_view kRmcpUnset = "unset";
// How a Hermes entry names the bearer that the `.env` beside its
// configuration holds.
constexpr std::string_view kHermesEnvReference = "${MCP_QUILL_MESH_API_KEY}";
// The headers Quillmesh writes into an entry: the workspace selector and the
// service bearer.
constexpr std::string_view kWorkspaceHeaderName = "X-Quillmesh-Workspace";
constexpr std::string_view kAuthorizationHeaderName = "Authorization";

// The file's bytes from disk; absent when it does not exist.
ClientConfigResult<std::optional<std::string>> read_disk(const std::string& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().is_not_found()) return std::optional<std::string>();
  return std::unexpected(ClientConfigError::from_io(std::move(bytes).error()));
}

ClientConfigResult<std::optional<std::string>> read_planned(const ConfigPlan& plan, const std::string& path) {
  auto text = current_or_planned_text(plan.changes, path);
  if (!text) return std::unexpected(ClientConfigError::from_io(std::move(text).error()));
  return std::move(*text);
}

// The label of an entry edit: `label`, or the secret-bearing label when the
// URL carries a credential.
std::string entry_label(std::string_view label, std::string_view url) {
  return std::string(is_secret_bearing_value(url) ? kSecretBearingLabel : label);
}

bool ends_with_line_break(std::string_view text) { return text.ends_with('\n') || text.ends_with('\r'); }

// The lines of a new TOML entry table, each ended by `newline`.
std::string toml_entry_lines(std::string_view name, std::string_view url, std::string_view newline) {
  return fmt::format("{}{}url = {}{}enabled = true{}", toml_entry_header_line(name), newline, toml_quote(url), newline,
                     newline);
}

// Refuses the plan's final text of a TOML file when it no longer parses, and
// then puts the plan back as it was before this operation began.
ClientConfigResult<void> verify_planned_toml(ConfigPlan& plan, ConfigPlan& snapshot, const std::string& path,
                                             const std::optional<std::string>& before) {
  auto after = read_planned(plan, path);
  if (!after) {
    plan = std::move(snapshot);
    return std::unexpected(std::move(after).error());
  }
  if (*after) {
    if (auto refused = toml_edit_refusal(path, before, **after)) {
      plan = std::move(snapshot);
      return std::unexpected(std::move(*refused));
    }
  }
  return {};
}

ClientConfigResult<void> upsert_toml_plain(ConfigPlan& plan, const std::string& path, std::string_view name,
                                           std::string_view url) {
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_planned(plan, path));
  const std::string text = current.value_or("");
  const std::string_view newline = toml_newline(text);
  const std::string header = toml_entry_header_line(name);
  if (const auto span = find_toml_table_span(text, header)) {
    const std::string url_line = "url = " + toml_quote(url);
    std::string updated = text.substr(0, span->start);
    updated += set_toml_key_line(std::string_view(text).substr(span->start, span->end - span->start), "url", url_line,
                                 newline);
    updated += std::string_view(text).substr(span->end);
    return plan_verified_toml_edit(plan, path, current, std::move(updated), entry_label("update MCP URL", url),
                                   is_secret_bearing_value(url));
  }
  std::string updated = text;
  if (!updated.empty()) {
    if (!ends_with_line_break(updated)) updated += newline;
    if (updated.size() == 1 || !ends_with_blank_line(updated)) updated += newline;
  }
  updated += toml_entry_lines(name, url, newline);
  return plan_verified_toml_edit(plan, path, current, std::move(updated), entry_label("add MCP entry", url),
                                 is_secret_bearing_value(url));
}

// The line of the remote-MCP flag in the `[features]` table of `text`: the
// table's span and, when the key is there, whether it is set to true.
struct RmcpFlagState {
  std::optional<TableSpan> features;
  bool present = false;
  bool on = false;
  std::string value;  // the value as written, when present
};

RmcpFlagState rmcp_flag_state(std::string_view text) {
  RmcpFlagState state;
  state.features = find_toml_table_span(text, "[features]");
  if (!state.features) return state;
  const std::string_view table = text.substr(state.features->start, state.features->end - state.features->start);
  const std::vector<std::string> wanted{std::string(kRmcpFlag)};
  const std::vector<TomlLine> lines = scan_toml_lines(table);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (toml_line_key(lines[i]) != wanted) continue;
    state.present = true;
    state.value = std::string(toml_line_value(lines[i]));
    // A value written over several lines is kept whole, as written.
    const std::size_t last = toml_statement_last_line(lines, i);
    for (std::size_t next = i + 1; next <= last && next < lines.size(); ++next) {
      const std::string_view code = lines[next].code();
      state.value += '\n';
      state.value += next == last ? code.substr(0, code.find_last_not_of(" \t") + 1) : code;
    }
    state.on = state.value == "true";
    return state;
  }
  return state;
}

// The kept value as the block's comment line holds it: a value of one line
// as written, one of several lines as a quoted string after "written as ".
constexpr std::string_view kRmcpQuotedPrefix = "written as ";

std::string kept_value_text(std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return std::string(value);
  return std::string(kRmcpQuotedPrefix) + toml_quote(value);
}

// `table` with the flag's value set to `value`. The key as written, the white
// space around the value and everything after it on its line (a comment, the
// line ending) stay; a value that spans lines is replaced whole.
std::string set_rmcp_flag(std::string_view table, std::string_view value, std::string_view newline) {
  const std::vector<TomlLine> lines = scan_toml_lines(table);
  const std::vector<std::string> wanted{std::string(kRmcpFlag)};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TomlLine& line = lines[i];
    if (toml_line_key(line) != wanted) continue;
    if (toml_statement_last_line(lines, i) != i) break;
    const std::string_view code = line.code();
    const TomlUnquotedScan eq = find_toml_unquoted(code, '=');
    if (eq.positions.empty()) break;
    std::size_t begin = eq.positions.front() + 1;
    while (begin < code.size() && is_toml_byte_space(code[begin])) ++begin;
    std::size_t end = code.size();
    while (end > begin && is_toml_byte_space(code[end - 1])) --end;
    std::string out(table.substr(0, line.offset));
    out += code.substr(0, begin);
    out += value;
    out += line.text.substr(end);
    out += table.substr(line.offset + line.text.size());
    return out;
  }
  return set_toml_key_line(table, kRmcpFlag, fmt::format("{} = {}", kRmcpFlag, value), newline);
}

// `table` without the flag's statement (all its lines). A `[features]`
// table left with nothing but its header goes too, when setup added it.
std::string remove_rmcp_flag(std::string_view table, std::string_view newline) {
  return set_toml_key_line(table, kRmcpFlag, std::nullopt, newline);
}

// The user's value of the flag that the managed block of `text` keeps.
std::optional<std::string> kept_rmcp_value(std::string_view text) {
  const std::size_t start = text.find(kGuidanceBlockStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(kGuidanceBlockEnd, start);
  const std::size_t at = text.find(kRmcpPriorPrefix, start);
  if (end == std::string_view::npos || at == std::string_view::npos || at > end) return std::nullopt;
  std::string_view line = text.substr(at + kRmcpPriorPrefix.size());
  line = line.substr(0, line.find_first_of("\r\n"));
  if (!line.ends_with(kRmcpPriorSuffix)) return std::nullopt;
  line.remove_suffix(kRmcpPriorSuffix.size());
  if (line.empty()) return std::nullopt;
  if (line.starts_with(kRmcpQuotedPrefix)) {
    auto value = parse_toml_string(line.substr(kRmcpQuotedPrefix.size()));
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::string(line);
}

// The notice of a plan that turns the user's flag on.
std::string rmcp_on_notice(const RmcpFlagState& flag) {
  return flag.present ? fmt::format("; turns the existing {} under [features] to true", kRmcpFlag)
                      : fmt::format("; adds {} = true under [features]", kRmcpFlag);
}

// Adds `notice` to every planned change of `path` that lacks it.
void add_notice(ConfigPlan& plan, const std::string& path, std::string_view notice) {
  for (PlannedFileChange& change : plan.changes) {
    if (change.path != path || change.notice.find(notice) != std::string::npos) continue;
    change.notice += notice;
    change.label += notice;
  }
}

ClientConfigResult<void> upsert_toml_setup(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                           std::string_view name, std::string_view url) {
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_planned(plan, path));
  const std::string text = current.value_or("");
  const std::string stripped = strip_managed_block(text, ManagedBlockSyntax::toml);
  std::string working = stripped;
  if (auto bad = utf8_error_text(working)) return std::unexpected(invalid_config_error(path, *bad));
  const std::string_view newline = toml_newline(text);
  const std::string header = toml_entry_header_line(name);
  const bool table_outside_block = find_toml_table_span(working, header).has_value();

  // Only the `[features]` table turns the flag on; a key of that name in
  // another table or inside a string does not.
  std::string block_prefix;
  const RmcpFlagState flag = kind == ClientKind::Codex ? rmcp_flag_state(working) : RmcpFlagState{};
  // The user's own value of the flag, kept in the block while setup has the
  // flag on: the one a block of an earlier run keeps, or the one found now.
  std::optional<std::string> prior = kind == ClientKind::Codex ? kept_rmcp_value(text) : std::nullopt;
  if (kind == ClientKind::Codex && !flag.on && flag.features) {
    prior = flag.present ? flag.value : std::string(kRmcpUnset);
  }
  if (kind == ClientKind::Codex && !flag.on) {
    if (flag.features) {
      const TableSpan span = *flag.features;
      const std::string_view table = std::string_view(working).substr(span.start, span.end - span.start);
      std::string edited;
      if (flag.present) {
        edited = set_rmcp_flag(table, "true", newline);
      } else {
        const std::string_view header_line = split_lines_keep_endings(table).front();
        edited = std::string(header_line);
        if (!ends_with_line_break(header_line)) edited += newline;
        edited += kRmcpFlagLine;
        edited += newline;
        edited += table.substr(header_line.size());
      }
      working = working.substr(0, span.start) + edited + working.substr(span.end);
    } else {
      // A `[features]` table setup adds lives in the managed block, so that
      // the removal takes it away with the block.
      block_prefix = fmt::format("[features]\n{}\n\n", kRmcpFlagLine);
    }
  }
  std::string prior_line;
  if (prior) prior_line = fmt::format("{}{}{}\n", kRmcpPriorPrefix, kept_value_text(*prior), kRmcpPriorSuffix);

  ConfigPlan snapshot = plan;
  if (table_outside_block) {
    // The user's own table stays as it is. The managed block keeps only what
    // the removal gives back: the user's value of the flag, and a
    // `[features]` table setup added.
    QM_TRY(
        plan_verified_toml_edit(plan, path, current, std::move(working), "keep external Quillmesh MCP entry", false));
    if (std::string kept = prior_line + block_prefix; !kept.empty()) {
      while (kept.ends_with("\n\n")) kept.pop_back();
      if (auto written = plan_guidance_block(plan, path, kept); !written) {
        plan = std::move(snapshot);
        return std::unexpected(std::move(written).error());
      }
      QM_TRY(verify_planned_toml(plan, snapshot, path, current));
    }
    if (kind == ClientKind::Codex && !flag.on && flag.features) add_notice(plan, path, rmcp_on_notice(flag));
    return {};
  }
  if (working != stripped) {
    QM_TRY(plan_verified_toml_edit(plan, path, current, working, "enable Codex remote MCP feature", false));
  }
  std::string content = prior_line + block_prefix + toml_entry_lines(name, url, "\n");
  if (auto written = plan_guidance_block(plan, path, content); !written) {
    plan = std::move(snapshot);
    return std::unexpected(std::move(written).error());
  }
  QM_TRY(verify_planned_toml(plan, snapshot, path, current));
  // A value the user set is never changed without a word: the file's change
  // names the key it turns on, and keeps naming it through later edits (the
  // bearer's secret-bearing write among them).
  if (kind == ClientKind::Codex && !flag.on && flag.features) add_notice(plan, path, rmcp_on_notice(flag));
  if (is_secret_bearing_value(url)) {
    // A URL that carries a credential makes the block's change private.
    QM_TRY_ASSIGN(std::optional<std::string> planned, read_planned(plan, path));
    QM_TRY(plan_file_edit(plan, path, std::move(planned), kSecretBearingLabel, true));
  }
  return {};
}

// The lines of the server entry `name` at `indent`, each ended by `newline`.
std::string yaml_server_lines(std::size_t indent, std::string_view name, std::string_view url_scalar,
                              std::string_view newline) {
  const std::string outer = indent_spaces(indent);
  const std::string inner = indent_spaces(indent + 2);
  return fmt::format("{}{}:{}{}url: {}{}{}auth: oauth{}", outer, name, newline, inner, url_scalar, newline, inner,
                     newline);
}

// The offset of the colon that ends the key of the mapping key line `line`.
std::optional<std::size_t> key_colon_offset(std::string_view line) {
  const auto split = split_mapping_key(toml_line_body(line));
  if (!split) return std::nullopt;
  return static_cast<std::size_t>(split->rest.data() - line.data()) - 1;
}

ClientConfigResult<void> upsert_yaml(ConfigPlan& plan, const std::string& path, std::string_view name,
                                     std::string_view url) {
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_planned(plan, path));
  const std::string text = current.value_or("");
  QM_TRY_ASSIGN(const YamlMcpLocation location, locate_yaml_mcp_entry(text, path, name));
  const std::string_view newline = yaml_newline(text);
  const std::string scalar = yaml_double_quote(url);
  const bool secret = is_secret_bearing_value(url);
  const auto invalid = [&](std::string reason) { return std::unexpected(invalid_config_error(path, reason)); };

  if (!location.servers_entry) {
    auto point = yaml_append_point(text, 0, text.size(), 0);
    if (!point) return invalid(std::move(point).error());
    std::string insertion(point->separator);
    insertion += fmt::format("mcp_servers:{}", newline);
    insertion += yaml_server_lines(2, name, scalar, newline);
    return plan_verified_yaml_edit(plan, path, current,
                                   apply_text_edit(text, TextEdit{point->at, point->at, insertion}),
                                   entry_label("add MCP entry", url), secret);
  }
  const YamlBlockEntry& servers = *location.servers_entry;
  if (location.server_entry) {
    const YamlBlockEntry& server = *location.server_entry;
    auto url_edit =
        set_yaml_scalar_line(text, server.key_line_end, server.entry_end, location.entry_indent, "url", scalar);
    if (!url_edit) return invalid(url_edit.error());
    const std::string with_url = apply_text_edit(text, *url_edit);
    QM_TRY_ASSIGN(const YamlMcpLocation again, locate_yaml_mcp_entry(with_url, path, name));
    if (!again.server_entry) return invalid("the MCP entry is not readable after the URL edit");
    auto auth_edit = set_yaml_scalar_line(with_url, again.server_entry->key_line_end, again.server_entry->entry_end,
                                          again.entry_indent, "auth", "oauth");
    if (!auth_edit) return invalid(auth_edit.error());
    return plan_verified_yaml_edit(plan, path, current, apply_text_edit(with_url, *auth_edit),
                                   entry_label("update MCP entry", url), secret);
  }
  if (servers.value == "{}") {
    // `mcp_servers: {}` becomes a block: the braces go, the key and any
    // comment after them stay.
    const std::string_view key_line =
        std::string_view(text).substr(servers.entry_start, servers.key_line_end - servers.entry_start);
    const auto colon = key_colon_offset(key_line);
    const std::size_t braces = colon ? key_line.find("{}", *colon) : std::string_view::npos;
    if (braces == std::string_view::npos) return invalid("the mcp_servers key line cannot be read");
    std::string replacement(key_line.substr(0, *colon + 1));
    replacement += key_line.substr(braces + 2);
    if (!replacement.ends_with('\n')) replacement += newline;
    replacement += yaml_server_lines(2, name, scalar, newline);
    const TextEdit edit{servers.entry_start, servers.key_line_end, std::move(replacement)};
    return plan_verified_yaml_edit(plan, path, current, apply_text_edit(text, edit), entry_label("add MCP entry", url),
                                   secret);
  }
  auto point = yaml_append_point(text, servers.key_line_end, servers.entry_end, location.servers_indent);
  if (!point) return invalid(std::move(point).error());
  std::string insertion(point->separator);
  insertion += yaml_server_lines(location.servers_indent, name, scalar, newline);
  return plan_verified_yaml_edit(plan, path, current,
                                 apply_text_edit(text, TextEdit{point->at, point->at, std::move(insertion)}),
                                 entry_label("add MCP entry", url), secret);
}

ClientConfigResult<void> remove_yaml_entry(ConfigPlan& plan, const std::string& path) {
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_planned(plan, path));
  if (!current) return {};
  QM_TRY_ASSIGN(const YamlMcpLocation location, locate_yaml_mcp_entry(*current, path, kProductMcpEntryName));
  if (!location.servers_entry || !location.server_entry) return {};
  const std::string_view text = location.text;
  const YamlBlockEntry& servers = *location.servers_entry;
  const YamlBlockEntry& server = *location.server_entry;
  auto entries = parse_yaml_block_entries(text, servers.key_line_end, servers.entry_end, location.servers_indent);
  if (!entries) return std::unexpected(invalid_config_error(path, entries.error()));
  std::string updated = apply_text_edit(text, TextEdit{server.entry_start, server.entry_end, ""});
  if (entries->size() == 1) {
    // The key stays, as an empty mapping, before any comment of its line.
    const std::string_view key_line = text.substr(servers.entry_start, servers.key_line_end - servers.entry_start);
    const auto colon = key_colon_offset(key_line);
    if (!colon) return std::unexpected(invalid_config_error(path, "the mcp_servers key line holds no colon"));
    updated.insert(servers.entry_start + *colon + 1, " {}");
  }
  return plan_verified_yaml_edit(plan, path, current, std::move(updated), "remove MCP entry", false);
}

// Gives the flag setup turned on the user's own value `prior` back in the
// planned text of `path`. A value that would not parse where it goes back is
// not given back (the flag is left as it is and the change says so): it never
// keeps the removal from going on.
ClientConfigResult<void> give_back_rmcp_flag(ConfigPlan& plan, const std::string& path,
                                             const std::optional<std::string>& current, std::string_view prior) {
  QM_TRY_ASSIGN(const std::optional<std::string> planned, read_planned(plan, path));
  const std::string text = planned.value_or("");
  const RmcpFlagState flag = rmcp_flag_state(text);
  if (!flag.features || !flag.on) return {};
  const TableSpan span = *flag.features;
  const std::string_view table = std::string_view(text).substr(span.start, span.end - span.start);
  const bool unset = prior == kRmcpUnset;
  const std::string_view newline = toml_newline(text);
  std::string updated = text.substr(0, span.start);
  updated += unset ? remove_rmcp_flag(table, newline) : set_rmcp_flag(table, prior, newline);
  updated += std::string_view(text).substr(span.end);
  ConfigPlan before = plan;
  if (plan_verified_toml_edit(plan, path, current, std::move(updated), "remove managed guidance block", false)) {
    add_notice(plan, path,
               unset ? fmt::format("; removes the {} that setup added under [features]", kRmcpFlag)
                     : fmt::format("; gives {} under [features] back its value {}", kRmcpFlag, prior));
    return {};
  }
  plan = std::move(before);
  add_notice(plan, path,
             fmt::format("; leaves {} under [features] on (the earlier value could not be written back)", kRmcpFlag));
  return {};
}

ClientConfigResult<void> remove_toml_entry(ConfigPlan& plan, ClientKind kind, const std::string& path) {
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_planned(plan, path));
  ConfigPlan snapshot = plan;
  const std::string header = toml_entry_header_line(kProductMcpEntryName);
  // Every table Quillmesh writes stands in the managed block and goes with
  // it. A table outside the block stays, with every line of it. Quillmesh
  // writes headers only into such a table that is its own (on one of its
  // origins, in a tool its records name, with no credential of the user's),
  // so only there do the headers it wrote go: the bearer it recorded, the
  // workspace it selected. Any other table holds nothing of Quillmesh's.
  if (current) {
    const std::vector<HttpOrigin> origins = quillmesh_origins();
    const ProductEntryOwnership owner = product_entry_ownership(kind, path, origins, current);
    if (owner.outside_block && owner.owner == EntryOwner::quillmesh) {
      auto headers = read_toml_entry_headers(*current, header, kind);
      if (!headers) return std::unexpected(invalid_config_error(path, headers.error()));
      const auto ours = [&](std::string_view name) {
        if (!*headers) return false;
        const std::optional<std::string> value = (*headers)->string_value(name);
        if (!value) return false;
        return name == kWorkspaceHeaderName ? is_recorded_workspace(*value) : is_recorded_bearer(*value);
      };
      for (const std::string_view name : {kWorkspaceHeaderName, kAuthorizationHeaderName}) {
        if (!ours(name)) continue;
        if (auto cleared = plan_toml_entry_header(plan, kind, path, header, name, std::nullopt, false); !cleared) {
          plan = std::move(snapshot);
          return std::unexpected(std::move(cleared).error());
        }
      }
    }
  }
  if (auto removed = plan_guidance_block(plan, path, std::nullopt); !removed) {
    plan = std::move(snapshot);
    return std::unexpected(std::move(removed).error());
  }
  // The flag setup turned on gets the user's own value back with the block.
  const std::optional<std::string> prior =
      kind == ClientKind::Codex && current ? kept_rmcp_value(*current) : std::nullopt;
  if (prior) {
    if (auto given = give_back_rmcp_flag(plan, path, current, *prior); !given) {
      plan = std::move(snapshot);
      return std::unexpected(std::move(given).error());
    }
  }
  // The managed block of a TOML configuration holds the MCP entry, not
  // guidance: plans and the uninstall list name it so.
  constexpr std::string_view kBlockLabel = "remove managed guidance block";
  for (PlannedFileChange& change : plan.changes) {
    if (change.path == path && change.label.starts_with(kBlockLabel))
      change.label.replace(0, kBlockLabel.size(), "remove Quillmesh MCP entry");
  }
  return verify_planned_toml(plan, snapshot, path, current);
}

ClientConfigResult<std::optional<std::string>> yaml_entry_header_in(const YamlMcpLocation& location,
                                                                    const std::string& path,
                                                                    std::string_view header_name) {
  const std::string_view text = location.text;
  const YamlBlockEntry& server = *location.server_entry;
  auto headers = find_yaml_nested_key(text, server.key_line_end, server.entry_end, "headers");
  if (!headers) return std::unexpected(invalid_config_error(path, headers.error()));
  if (!*headers) return std::optional<std::string>();
  auto header = find_yaml_nested_key(text, (*headers)->key_line_end, (*headers)->entry_end, header_name);
  if (!header) return std::unexpected(invalid_config_error(path, header.error()));
  if (!*header) return std::optional<std::string>();
  return yaml_scalar_text((*header)->value);
}

}  // namespace

ClientConfigResult<std::optional<std::string>> read_yaml_entry_header(std::string_view text, const std::string& path,
                                                                      std::string_view key,
                                                                      std::string_view header_name) {
  QM_TRY_ASSIGN(const YamlMcpLocation location, locate_yaml_mcp_entry(text, path, key));
  if (!location.server_entry) return std::optional<std::string>();
  return yaml_entry_header_in(location, path, header_name);
}

std::vector<std::string> mcp_entry_key_path(ClientKind kind, std::string_view name) {
  switch (kind) {
    case ClientKind::ClaudeCode:
      return {"mcpServers", std::string(name)};
    case ClientKind::OpenCode:
      return {"mcp", std::string(name)};
    case ClientKind::OpenClaw:
      return {"mcp", "servers", std::string(name)};
    default:
      return {std::string(name)};
  }
}

std::string toml_entry_header_line(std::string_view name) { return fmt::format("[mcp_servers.{}]", name); }

namespace {

// Texts from this size on are walked to their entries beside their strict
// check: a long-used tool file of ten megabytes takes milliseconds to walk,
// far more than starting a thread.
constexpr std::size_t kSideBySideCheckBytes = std::size_t{1} << 20;

// The entry `name` of the JSON `text` of the configuration at `path`, as
// `read_json_object` reads it. The object holding the entries is taken from
// `place`, a place kept for this very text, when it is that object's; else
// it is walked to, and `found` gets where it lies (taken or walked to).
ClientConfigResult<std::optional<McpEntry>> json_mcp_entry_in(ClientKind kind, const std::string& path,
                                                              std::string_view text, std::string_view name,
                                                              bool strict_json,
                                                              const std::optional<JsonObjectFinding>& place,
                                                              std::optional<JsonObjectFinding>& found) {
  std::vector<std::string> container_path = mcp_entry_key_path(kind, name);
  container_path.pop_back();
  const bool placed = place && place->key_path == container_path;
  std::optional<JsonEditResult<std::optional<JsonSpan>>> walked;
  if (!strict_json) {
    // A large text is walked to the entries' object on a thread of its own
    // while it is checked: both only read it, and the walk's answer counts
    // only once the check has passed.
    std::optional<std::thread> beside;
    if (!placed && text.size() >= kSideBySideCheckBytes) {
      try {
        beside.emplace([&walked, text, &container_path] { walked = find_json_object(text, container_path); });
      } catch (const std::system_error&) {
        beside.reset();
      }
    }
    auto checked = json::validate(text, kClientJsonParseOptions);
    if (beside) beside->join();
    if (!checked) return std::unexpected(json_config_error(path, text, checked.error()));
  }
  std::optional<JsonSpan> container;
  if (placed) {
    container = place->span;
  } else {
    if (!walked) walked = find_json_object(text, container_path);
    if (!*walked) return std::unexpected(invalid_config_error(path, walked->error()));
    container = **walked;
  }
  if (!container) return std::optional<McpEntry>();
  found.emplace();
  found->key_path = std::move(container_path);
  found->span = *container;
  auto member = find_json_member(text, *container, name);
  if (!member) return std::unexpected(invalid_config_error(path, member.error()));
  if (!*member || text[(*member)->value_start] != '{') return std::optional<McpEntry>();
  auto value = json::parse(text.substr((*member)->value_start, (*member)->value_end - (*member)->value_start),
                           kClientJsonParseOptions);
  if (!value) return std::unexpected(json_config_error(path, text, value.error()));
  return std::optional<McpEntry>(McpEntry(std::move(*value)));
}

// The entry `name` in the text `bytes` of the TOML or YAML configuration at
// `path` (a JSON one is read by `json_mcp_entry_in`).
ClientConfigResult<std::optional<McpEntry>> mcp_entry_in(ClientKind kind, const std::string& path,
                                                         const std::optional<std::string>& bytes,
                                                         std::string_view name) {
  if (is_toml_client(kind)) {
    const auto span = find_toml_table_span(*bytes, toml_entry_header_line(name));
    if (!span) return std::optional<McpEntry>();
    return std::optional<McpEntry>(McpEntry(TomlEntryTable{bytes->substr(span->start, span->end - span->start)}));
  }
  QM_TRY_ASSIGN(YamlMcpLocation location, locate_yaml_mcp_entry(*bytes, path, name));
  if (!location.server_entry) return std::optional<McpEntry>();
  return std::optional<McpEntry>(McpEntry(std::move(location)));
}

}  // namespace

ClientConfigResult<std::optional<McpEntry>> read_mcp_entry(ClientKind kind, const std::string& path,
                                                           std::string_view name) {
  if (!is_valid_mcp_server_name(name)) return std::unexpected(ClientConfigError::invalid_server_name());
  FileIdentity identity;
  unsigned marks = 0;
  auto read = read_file_reusing(path, identity, &marks);
  if (!read) {
    if (read.error().is_not_found()) return std::optional<McpEntry>();
    return std::unexpected(ClientConfigError::from_io(std::move(read).error()));
  }
  std::optional<std::string> bytes(std::move(*read));
  const bool strict = (marks & kStrictClientJsonMark) != 0;
  std::optional<JsonObjectFinding> found;
  ClientConfigResult<std::optional<McpEntry>> entry;
  if (is_json_client(kind)) {
    // A text offered with the place of its entries' object kept is that very text.
    std::optional<JsonObjectFinding> place;
    if (strict && (marks & kJsonPlaceMark) != 0) place = offered_json_place(path, *bytes);
    entry = json_mcp_entry_in(kind, path, *bytes, name, strict, place, found);
  } else {
    entry = mcp_entry_in(kind, path, bytes, name);
  }
  // A JSON entry was read after a strict check of the whole text.
  if (entry && is_json_client(kind)) marks |= kStrictClientJsonMark;
  marks &= ~kJsonPlaceMark;
  if (entry && found) {
    keep_offered_json_place(path, *found, bytes->size());
    marks |= kJsonPlaceMark;
  }
  // The text stays for the next reader of the same file in this command:
  // the edit planned from it, or the report after a commit.
  offer_file_text(path, identity, std::move(*bytes), marks);
  return entry;
}

ClientConfigResult<std::optional<std::string>> read_mcp_entry_headers(ClientKind kind, const std::string& path,
                                                                      std::string_view name,
                                                                      std::string_view header_name) {
  QM_TRY_ASSIGN(const std::optional<McpEntry> entry, read_mcp_entry(kind, path, name));
  if (!entry) return std::optional<std::string>();
  if (const auto* value = std::get_if<json::Value>(&*entry)) {
    const json::Value* headers = value->find("headers");
    const json::Value* header = headers != nullptr ? headers->find(header_name) : nullptr;
    if (header != nullptr && header->is_string()) return std::optional<std::string>(header->as_string());
    return std::optional<std::string>();
  }
  if (const auto* location = std::get_if<YamlMcpLocation>(&*entry))
    return yaml_entry_header_in(*location, path, header_name);
  // TOML: the headers may lie in a sub-table after the entry's own table.
  QM_TRY_ASSIGN(const std::optional<std::string> bytes, read_disk(path));
  if (!bytes) return std::optional<std::string>();
  auto headers = read_toml_entry_headers(*bytes, toml_entry_header_line(name), kind);
  if (!headers) return std::unexpected(invalid_config_error(path, headers.error()));
  if (!*headers) return std::optional<std::string>();
  return (*headers)->string_value(header_name);
}

ClientConfigResult<void> plan_mcp_entry_upsert(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                               std::string_view name, std::string_view url, bool setup_mode) {
  if (!is_valid_mcp_server_name(name)) return std::unexpected(ClientConfigError::invalid_server_name());
  if (url.find_first_of("\n\r\"\\") != std::string_view::npos)
    return std::unexpected(invalid_config_error(path, "MCP URL contains a control character"));
  if (is_json_client(kind)) return plan_json_mcp_entry(plan, kind, path, name, url);
  if (is_toml_client(kind)) {
    if (setup_mode) return upsert_toml_setup(plan, kind, path, name, url);
    // The product's entry is written in one form by every writer: a file
    // without it gets it inside the managed block, as setup writes it.
    if (name == kProductMcpEntryName) {
      QM_TRY_ASSIGN(const std::optional<std::string> current, read_planned(plan, path));
      if (!current || !find_toml_table_span(*current, toml_entry_header_line(name))) {
        return upsert_toml_setup(plan, kind, path, name, url);
      }
    }
    return upsert_toml_plain(plan, path, name, url);
  }
  return upsert_yaml(plan, path, name, url);
}

ClientConfigResult<void> plan_mcp_entry_removal(ConfigPlan& plan, const ClientFiles& files,
                                                std::span<const std::string> skill_files) {
  QM_TRY(plan_guidance_block(plan, files.guidance_path, std::nullopt));
  // An entry of the user's own is never removed.
  const bool users_own =
      !is_toml_client(files.kind) && users_own_product_entry(plan, files.kind, files.config_path).has_value();
  if (is_json_client(files.kind)) {
    if (!users_own) {
      QM_TRY(plan_json_mcp_entry(plan, files.kind, files.config_path, kProductMcpEntryName, std::nullopt));
    }
  } else if (is_toml_client(files.kind)) {
    QM_TRY(remove_toml_entry(plan, files.kind, files.config_path));
  } else {
    if (!users_own) QM_TRY(remove_yaml_entry(plan, files.config_path));
    // The bearer of the Hermes entry lives in the `.env` beside the
    // configuration; its line goes with the last entry that refers to it.
    QM_TRY_ASSIGN(const std::optional<std::string> config, read_planned(plan, files.config_path));
    if (!config || config->find(kHermesEnvReference) == std::string::npos) {
      QM_TRY(plan_env_file_api_key(plan, join_path(parent_path(files.config_path), ".env"), std::nullopt));
    }
  }
  return plan_skill_file_removals(plan, files.skill_dir, skill_files);
}

}  // namespace qm
