// Header and auth-mode edits of a YAML MCP entry, each the smallest byte
// range the block editor can change.
#include "core/clients/yaml_entry_edits.hpp"

#include <fmt/format.h>

#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/yaml_block.hpp"

namespace qm {
namespace {

// Whether `value` holds a character below U+0020 or in U+007F..U+009F.
bool holds_control_character(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The current text of `path` and the located entry `server_name`.
struct LocatedEntry {
  std::string before;
  YamlMcpLocation location;
};

ClientConfigResult<LocatedEntry> locate_existing_entry(const ConfigPlan& plan, const std::string& path,
                                                       std::string_view server_name) {
  auto current = current_or_planned_text(plan.changes, path);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  if (!*current) return std::unexpected(invalid_config_error(path, "file does not exist"));
  auto location = locate_yaml_mcp_entry(**current, path, server_name);
  if (!location) return std::unexpected(std::move(location).error());
  if (!location->server_entry) return std::unexpected(invalid_config_error(path, "Quillmesh MCP entry does not exist"));
  return LocatedEntry{std::move(**current), std::move(*location)};
}

}  // namespace

ClientConfigResult<void> plan_yaml_entry_header(ConfigPlan& plan, const std::string& path, std::string_view server_name,
                                                std::string_view header_name, std::optional<std::string_view> value,
                                                bool secret) {
  if (value && holds_control_character(*value))
    return std::unexpected(invalid_config_error(path, "header value holds a control character"));
  auto located = locate_existing_entry(plan, path, server_name);
  if (!located) return std::unexpected(std::move(located).error());
  const YamlMcpLocation& loc = located->location;
  const std::string_view text = loc.text;
  const YamlBlockEntry& server = *loc.server_entry;
  const auto invalid = [&](std::string reason) { return std::unexpected(invalid_config_error(path, reason)); };

  auto headers = find_yaml_block_key(text, server.key_line_end, server.entry_end, loc.entry_indent, "headers");
  if (!headers) return invalid(std::move(headers).error());

  std::optional<TextEdit> edit;
  if (*headers) {
    const YamlBlockEntry& block = **headers;
    auto indent = yaml_child_indent(text, block, loc.entry_indent + 2);
    if (!indent) return invalid(std::move(indent).error());
    if (value) {
      auto set = set_yaml_scalar_line(text, block.key_line_end, block.entry_end, *indent, header_name,
                                      yaml_double_quote(*value));
      if (!set) return invalid(std::move(set).error());
      edit = std::move(*set);
    } else {
      auto entries = parse_yaml_block_entries(text, block.key_line_end, block.entry_end, *indent);
      if (!entries) return invalid(std::move(entries).error());
      const YamlBlockEntry* header = find_yaml_entry_by_key(*entries, header_name);
      if (header == nullptr) return {};
      // The last header takes its `headers` key with it.
      if (entries->size() == 1) {
        edit = TextEdit{block.entry_start, block.entry_end, ""};
      } else {
        edit = TextEdit{header->entry_start, header->entry_end, ""};
      }
    }
  } else {
    if (!value) return {};
    const std::string_view newline = yaml_newline(text);
    auto point = yaml_append_point(text, server.key_line_end, server.entry_end, loc.entry_indent);
    if (!point) return invalid(std::move(point).error());
    std::string insertion(point->separator);
    insertion += fmt::format("{}headers:{}{}{}: {}{}", indent_spaces(loc.entry_indent), newline,
                             indent_spaces(loc.entry_indent + 2), header_name, yaml_double_quote(*value), newline);
    edit = TextEdit{point->at, point->at, std::move(insertion)};
  }

  const HeaderEditLabel label = header_edit_label(header_name, value, secret);
  return plan_verified_yaml_edit(plan, path, located->before, apply_text_edit(text, *edit), label.label,
                                 label.is_private);
}

ClientConfigResult<void> plan_mcp_auth_mode(ConfigPlan& plan, const std::string& path, std::string_view server_name,
                                            bool bearer_mode) {
  auto located = locate_existing_entry(plan, path, server_name);
  if (!located) return std::unexpected(std::move(located).error());
  const YamlMcpLocation& loc = located->location;
  const std::string_view text = loc.text;
  const YamlBlockEntry& server = *loc.server_entry;
  const auto invalid = [&](std::string reason) { return std::unexpected(invalid_config_error(path, reason)); };

  TextEdit edit;
  if (bearer_mode) {
    auto auth = find_yaml_block_key(text, server.key_line_end, server.entry_end, loc.entry_indent, "auth");
    if (!auth) return invalid(std::move(auth).error());
    if (!*auth) return {};
    if ((*auth)->entry_end != (*auth)->key_line_end) return invalid("the value of 'auth' is not a scalar");
    edit = TextEdit{(*auth)->entry_start, (*auth)->entry_end, ""};
  } else {
    auto set = set_yaml_scalar_line(text, server.key_line_end, server.entry_end, loc.entry_indent, "auth", "oauth");
    if (!set) return invalid(std::move(set).error());
    edit = std::move(*set);
  }
  return plan_verified_yaml_edit(plan, path, located->before, apply_text_edit(text, edit),
                                 bearer_mode ? "remove MCP auth for bearer mode" : "set MCP auth to oauth", false);
}

}  // namespace qm
