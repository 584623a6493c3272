// Where each of the six coding tools keeps its files, computed afresh from
// the environment on every call, and the helpers that choose which tools a
// command works on.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/client_files.hpp"
#include "core/clients/connected_entries.hpp"

namespace qm {

// The client keys in their canonical order.
inline constexpr std::string_view kClientKeys[] = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};

// The name of the session-workspace picker (skill directory, or command file with ".md").
inline constexpr std::string_view kSessionWorkspacePickerName = "quillmesh-session-workspace";

// The base directories the map is built from.
struct ClientBaseDirs {
  std::string home;
  std::string codex_home;
  std::string opencode_dir;
  std::string hermes_home;
  std::string openclaw_state;
};

// The base directories as the environment gives them now.
[[nodiscard]] ClientBaseDirs resolve_client_base_dirs();

// The tools' own folders under which client setup records the folders it
// creates: each tool's home (Claude Code's, Codex's, Grok's, OpenCode's
// configuration folder, Hermes's, OpenClaw's state folder), Codex's skill
// folder `~/.agents` and OpenClaw's workspace, as the environment gives them now.
[[nodiscard]] std::vector<std::string> client_folder_roots();

// The six tools' files in canonical order. Nothing is checked on disk except
// the OpenClaw configuration, which names OpenClaw's workspace.
[[nodiscard]] std::vector<ClientFiles> client_file_map();

// The picker location of the client `key` under `dirs`; `NoPicker` for an unknown key.
[[nodiscard]] SessionWorkspacePicker session_workspace_paths(std::string_view key, const ClientBaseDirs& dirs);

// The keys named by the comma-separated `text` ("all" and "both" name all
// six), each once, in order of first mention; empty pieces are skipped. An
// unknown piece fails with "unknown client '<piece>' (use claude,codex,...)".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_client_list(std::string_view text);

// The `clients` of the connection manifest, parsed; empty when the manifest
// or the key is missing or not a string.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_manifest_clients();

// The known keys of `keys`, once each, in canonical order, joined by ",".
[[nodiscard]] std::string canonical_client_list(std::span<const std::string> keys);

// The clients named by `recorded` (a parse error counts as none) plus every
// client whose files carry the product's traces, in map order.
[[nodiscard]] std::vector<std::string> detect_configured_clients(std::string_view recorded);

// Whether `client`'s files carry the product's traces: its configuration
// names the product's MCP entry, its instruction file holds the managed
// guidance block, or its product skill folder holds a file (an empty folder,
// as a removal leaves it, is no trace).
[[nodiscard]] bool shows_product_traces(const ClientFiles& client);

// Whether `client` is one of those: named in `recorded_keys`, or its files
// carry the product's traces (looked at only when it is not named).
[[nodiscard]] bool client_configured(const ClientFiles& client, std::span<const std::string> recorded_keys);

// One MCP entry of a client that points at the server, with the client's files.
struct McpEntryTarget {
  ClientFiles client;
  ConnectedMcpEntry entry;
};

// The entries of `client`'s configuration connected to `server_url`, in file
// order; empty when the file is missing.
[[nodiscard]] ClientConfigResult<std::vector<McpEntryTarget>> mcp_entry_targets(const ClientFiles& client,
                                                                                std::string_view server_url);

// The client's files in `map` by key, or null.
[[nodiscard]] const ClientFiles* find_client(std::span<const ClientFiles> map, std::string_view key);

// Whether `keys` holds `key`.
[[nodiscard]] bool contains_key(std::span<const std::string> keys, std::string_view key);

}  // namespace qm
