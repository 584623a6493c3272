// The product's MCP entry in each coding tool's configuration: its readers,
// and the plans that add it (or point it at a new URL) and take it away with
// its guidance block and skill files. The format editors do the edits; this
// module chooses which of them runs, in which order and with which labels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/client_files.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/edit/yaml_block.hpp"

namespace qm {

// The text of a TOML entry's table, from its header line to the next table.
struct TomlEntryTable {
  std::string text;
};

// An entry as `read_mcp_entry` finds it: the JSON value at the entry's key
// path, the TOML table text, or the YAML location.
using McpEntry = std::variant<json::Value, TomlEntryTable, YamlMcpLocation>;

// The keys from the root of a JSON file to the entry `name`: "mcpServers"
// (Claude Code), "mcp" (OpenCode) or "mcp", "servers" (OpenClaw), then the
// name; the name alone for the other kinds.
[[nodiscard]] std::vector<std::string> mcp_entry_key_path(ClientKind kind, std::string_view name);

// The table header line of the TOML entry `name`: "[mcp_servers.<name>]".
[[nodiscard]] std::string toml_entry_header_line(std::string_view name);

// The entry `name` of the file `path` as it is on disk; absent when the file
// or the entry does not exist.
[[nodiscard]] ClientConfigResult<std::optional<McpEntry>> read_mcp_entry(ClientKind kind, const std::string& path,
                                                                         std::string_view name);

// The string value of header `header_name` of the entry `name`, read from
// disk; absent when the file, the entry or the header is missing.
[[nodiscard]] ClientConfigResult<std::optional<std::string>> read_mcp_entry_headers(ClientKind kind,
                                                                                    const std::string& path,
                                                                                    std::string_view name,
                                                                                    std::string_view header_name);

// The string value of header `header_name` under `headers` of the YAML
// entry `key` in `text` (the content of `path`); any key is accepted.
[[nodiscard]] ClientConfigResult<std::optional<std::string>> read_yaml_entry_header(std::string_view text,
                                                                                    const std::string& path,
                                                                                    std::string_view key,
                                                                                    std::string_view header_name);

// Plans the entry `name` of `path` pointing at `url`: added, or its URL
// updated. With `setup_mode`, a TOML client's table is written inside the
// file's managed block (and Codex's remote-MCP feature flag is ensured).
[[nodiscard]] ClientConfigResult<void> plan_mcp_entry_upsert(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                             std::string_view name, std::string_view url,
                                                             bool setup_mode);

// Plans the removal of the product's entry from `files`: the managed
// guidance block, the entry (for TOML, the managed block that holds it, with
// the Codex remote-MCP flag given back its earlier value; a
// `[mcp_servers.quill-mesh]` table of the user's outside the block keeps
// every line but the workspace and bearer headers) and the skill files
// `skill_files` of the skill directory.
[[nodiscard]] ClientConfigResult<void> plan_mcp_entry_removal(ConfigPlan& plan, const ClientFiles& files,
                                                              std::span<const std::string> skill_files);

}  // namespace qm
