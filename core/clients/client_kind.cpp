// Client kinds and MCP server names.
#include "core/clients/client_kind.hpp"

#include <array>
#include <utility>

namespace qm {
namespace {

// Maps client kinds to their text keys and back, sorts kinds by configuration format and checks
// MCP server names. Both lookups scan this one table, so a row added here serves both directions.
// The format predicates list their kinds on their own and do not follow the table.
constexpr std::array<std::pair<ClientKind, std::string_view>, 6> kKeys{{
    {ClientKind::ClaudeCode, "claude"},
    {ClientKind::Codex, "codex"},
    {ClientKind::Grok, "grok"},
    {ClientKind::Hermes, "hermes"},
    {ClientKind::OpenCode, "opencode"},
    {ClientKind::OpenClaw, "openclaw"},
}};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view client_key(ClientKind kind) {
  for (const auto& [k, key] : kKeys)
    if (k == kind) return key;
  // Reached only for a kind without a row; client_kind_from_key does not accept this text back.
  return "unknown";
}

std::optional<ClientKind> client_kind_from_key(std::string_view key) {
  for (const auto& [k, name] : kKeys)
    if (name == key) return k;
  return std::nullopt;
}

bool is_json_client(ClientKind kind) {
  return kind == ClientKind::ClaudeCode || kind == ClientKind::OpenCode || kind == ClientKind::OpenClaw;
}

bool is_toml_client(ClientKind kind) { return kind == ClientKind::Codex || kind == ClientKind::Grok; }

bool is_yaml_client(ClientKind kind) { return kind == ClientKind::Hermes; }

std::string_view toml_header_table_key(ClientKind kind) {
  return kind == ClientKind::Codex ? "http_headers" : "headers";
}

bool is_valid_mcp_server_name(std::string_view name) {
  // The empty test comes first because front() needs a byte. "a-" passes, while "-a" fails on its
  // first byte.
  if (name.empty() || name.size() > 64 || !is_ascii_alnum(name.front())) return false;
  for (const char c : name.substr(1))
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace qm
