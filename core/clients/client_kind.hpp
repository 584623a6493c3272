// The coding tools whose configuration files the editors change, and the
// rule for the names of MCP server entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The coding tool whose files an editor changes; it decides the file format
// and the place of the MCP entry. The values are stable.
enum class ClientKind : std::uint8_t {
  ClaudeCode = 0,  // JSON, `mcpServers.<name>`
  Codex = 1,       // TOML, `[mcp_servers.<name>]`, headers under `http_headers`
  Grok = 2,        // TOML, `[mcp_servers.<name>]`, headers under `headers`
  Hermes = 3,      // YAML, `mcp_servers:` then `<name>:`
  OpenCode = 4,    // JSON, `mcp.<name>`
  OpenClaw = 5,    // JSON, `mcp.servers.<name>`
};

// The name of the product's own MCP entry.
inline constexpr std::string_view kProductMcpEntryName = "quill-mesh";

// The client key of `kind` ("claude", "codex", "grok", "hermes", "opencode", "openclaw").
[[nodiscard]] std::string_view client_key(ClientKind kind);

// The kind of a client key, or nothing for an unknown key.
[[nodiscard]] std::optional<ClientKind> client_kind_from_key(std::string_view key);

// Whether the kind's configuration is JSON (Claude Code, OpenCode, OpenClaw).
[[nodiscard]] bool is_json_client(ClientKind kind);
// Whether the kind's configuration is TOML (Codex, Grok).
[[nodiscard]] bool is_toml_client(ClientKind kind);
// Whether the kind's configuration is YAML (Hermes).
[[nodiscard]] bool is_yaml_client(ClientKind kind);

// The key of the header table of a TOML entry: "http_headers" for Codex,
// "headers" otherwise.
[[nodiscard]] std::string_view toml_header_table_key(ClientKind kind);

// An MCP server name: 1 to 64 bytes, the first an ASCII letter or digit, the
// others ASCII letters, digits, "-" or "_".
[[nodiscard]] bool is_valid_mcp_server_name(std::string_view name);

}  // namespace qm
