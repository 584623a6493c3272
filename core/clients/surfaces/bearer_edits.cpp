// MCP entry, workspace header and bearer edits of the coding tools.
#include "core/clients/surfaces/bearer_edits.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/casefold.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/json_client_entries.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/toml_headers.hpp"
#include "core/clients/yaml_entry_edits.hpp"

namespace qm {

namespace {

constexpr std::string_view kEnvKeyPrefix = "MCP_QUILL_MESH_API_KEY=";

#define QM_SURFACE_TRY(expr)                                         \
  do {                                                               \
    auto qm_surface_result = (expr);                                 \
    if (!qm_surface_result) {                                        \
      keep_bearer_files_private(plan);                               \
      return std::unexpected(qm_surface_result.error().to_string()); \
    }                                                                \
  } while (false)

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the plan holds a write (not a removal) of `path`.
bool plan_writes(const ConfigPlan& plan, const std::string& path) {
  const std::string target = resolve_edit_target(path).value_or(path);
  return std::any_of(plan.changes.begin(), plan.changes.end(), [&](const PlannedFileChange& change) {
    return change.after.has_value() &&
           (same_path_lexically(change.path, target) || same_path_lexically(change.path, path));
  });
}

// Whether "authorization" in any case starts at `at`. Every byte of it is a
// letter, so a byte matches when it equals the letter with bit 5 set.
bool authorization_at(std::string_view text, std::size_t at) {
  constexpr std::string_view kNeedle = "authorization";
  if (text.size() - at < kNeedle.size()) return false;
  for (std::size_t j = 0; j < kNeedle.size(); ++j) {
    if ((static_cast<unsigned char>(text[at + j]) | 0x20) != static_cast<unsigned char>(kNeedle[j])) return false;
  }
  return true;
}

bool holds_authorization_value(std::string_view text) {
  // Case-insensitive: the header name is matched without regard to case by
  // servers. Files can be large, so the places where "au" starts are found
  // sixteen at a time where the processor allows.
  constexpr std::size_t kNeedleSize = 13;
  if (text.size() < kNeedleSize) return false;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i a = _mm_set1_epi8('a');
  const __m128i u = _mm_set1_epi8('u');
  for (; i + 17 <= text.size(); i += 16) {
    const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
    const __m128i first = _mm_or_si128(_mm_loadu_si128(at), bit5);
    const __m128i second = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1)), bit5);
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(second, u))));
    while (mask != 0) {
      if (authorization_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + kNeedleSize <= text.size(); ++i) {
    if (authorization_at(text, i)) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

}  // namespace

void keep_bearer_files_private(ConfigPlan& plan) {
  for (PlannedFileChange& change : plan.changes) {
    if (change.is_private || !change.after) continue;
    if (holds_authorization_value(*change.after)) change.is_private = true;
  }
}

ClientConfigResult<std::optional<std::string>> read_client_mcp_url(const ClientFiles& client) {
  return read_mcp_entry_url(client.kind, client.config_path, kProductMcpEntryName);
}

ClientConfigResult<void> check_client_config_parses(ClientKind kind, const std::string& path) {
  if (is_yaml_client(kind)) {
    auto url = read_mcp_entry_url(kind, path, kProductMcpEntryName);
    if (!url) return std::unexpected(std::move(url).error());
    if (!is_regular_file(path)) {
      auto missing = read_file(path);
      if (!missing) return std::unexpected(ClientConfigError::from_io(std::move(missing).error()));
    }
    return {};
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(ClientConfigError::from_io(std::move(text).error()));
  if (is_json_client(kind)) {
    auto checked = json::validate(*text, kClientJsonParseOptions);
    if (!checked) return std::unexpected(json_config_error(path, *text, checked.error()));
    return {};
  }
  if (auto bad = utf8_error_text(*text)) return std::unexpected(invalid_config_error(path, *bad));
  if (auto bad = toml_parse_failure(*text)) return std::unexpected(invalid_config_error(path, *bad));
  return {};
}

std::string hermes_env_path(const std::string& config_path) { return join_path(parent_path(config_path), ".env"); }

SurfaceResult<std::optional<std::string>> read_hermes_env_bearer(const std::string& config_path) {
  auto text = read_file(hermes_env_path(config_path));
  if (!text) {
    if (text.error().is_not_found()) return std::optional<std::string>{};
    return std::unexpected(text.error().to_string());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with(kEnvKeyPrefix))
      return std::optional<std::string>(std::string(trim(line.substr(kEnvKeyPrefix.size()))));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::optional<std::string>{};
}

std::optional<std::string> resolve_bearer_token(std::string_view header_value,
                                                std::optional<std::string_view> env_token) {
  std::string_view value = header_value;
  if (value.size() > 6 && value.starts_with("Bearer ")) value.remove_prefix(7);
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (value == "${MCP_QUILL_MESH_API_KEY}") {
    if (!env_token) return std::nullopt;
    return std::string(*env_token);
  }
  return std::string(value);
}

std::string bearer_fingerprint(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

bool bearer_fingerprint_matches(std::string_view token, std::string_view fingerprint) {
  if (fingerprint.size() != 16) return false;
  const std::string expected = bearer_fingerprint(token);
  return sodium_memcmp(expected.data(), fingerprint.data(), 16) == 0;
}

ClientConfigResult<void> plan_workspace_header_edits(ConfigPlan& plan, std::span<const std::string> selected,
                                                     std::string_view server_url, std::string_view workspace) {
  const std::optional<std::string_view> value =
      workspace.empty() ? std::nullopt : std::optional<std::string_view>(workspace);
  for (const ClientFiles& client : client_file_map()) {
    if (!contains_key(selected, client.name)) continue;
    auto edited =
        plan_connected_entry_headers(plan, client.kind, client.config_path, server_url, kWorkspaceHeader, value, false);
    keep_bearer_files_private(plan);
    if (!edited) return std::unexpected(std::move(edited).error());
  }
  return {};
}

SurfaceResult<std::vector<McpEntryTarget>> apply_workspace_header(ConfigPlan& plan,
                                                                  std::span<const std::string> selected,
                                                                  std::string_view server_url,
                                                                  std::optional<std::string_view> workspace,
                                                                  std::vector<std::string>* kept_by_user) {
  // The selected tools are chosen: the command keeps them connected.
  const ToolsChosenByCommand chosen(selected);
  std::vector<McpEntryTarget> targets;
  for (const ClientFiles& client : client_file_map()) {
    const bool is_selected = contains_key(selected, client.name);
    const bool planned = plan_writes(plan, client.config_path);
    const bool exists = is_regular_file(client.config_path);
    if (!planned && !exists) continue;
    if (!check_client_config_parses(client.kind, client.config_path) && !is_selected && !planned) continue;

    std::vector<ConnectedMcpEntry> entries;
    if (exists) {
      auto read = read_connected_mcp_entries(client.kind, client.config_path, server_url);
      if (!read) {
        if (is_selected || planned) return std::unexpected(read.error().to_string());
        continue;
      }
      entries = std::move(*read);
    } else if (!is_selected) {
      continue;
    }
    // An unselected client follows the header only on entries already pointing at the server.
    if (!is_selected && !planned && entries.empty()) continue;

    if (is_selected && entries.empty() &&
        users_own_product_entry(plan, client.kind, client.config_path, server_url).has_value()) {
      // The user's own entry at another server: nothing is written into it.
      if (kept_by_user != nullptr) kept_by_user->push_back(client.name);
      continue;
    }
    if (is_selected && !planned && entries.empty()) {
      auto url = read_client_mcp_url(client);
      if (!url) return std::unexpected(url.error().to_string());
      if (*url && !(*url)->empty() && **url != server_url) {
        return std::unexpected(fmt::format(
            "{} has an quill-mesh MCP entry for a different origin; run 'quillmesh env use <profile>' to change "
            "origins first",
            client.name));
      }
      QM_SURFACE_TRY(
          plan_mcp_entry_upsert(plan, client.kind, client.config_path, kProductMcpEntryName, server_url, false));
    }

    auto edited = plan_connected_entry_headers(plan, client.kind, client.config_path, server_url, kWorkspaceHeader,
                                               workspace, false);
    keep_bearer_files_private(plan);
    if (!edited) return std::unexpected(edited.error().to_string());
    if (edited->empty()) {
      return std::unexpected(fmt::format("{} has no MCP entry for the connected Quillmesh origin", client.name));
    }
    for (auto& entry : *edited) targets.push_back(McpEntryTarget{client, std::move(entry)});
  }
  return targets;
}

SurfaceResult<void> plan_harness_bearer_edits(ConfigPlan& plan, const ClientFiles& client, std::string_view server_url,
                                              const BearerAction& action) {
  return plan_harness_bearer_edits(plan, client, server_url, action, nullptr);
}

SurfaceResult<void> plan_harness_bearer_edits(ConfigPlan& plan, const ClientFiles& client, std::string_view server_url,
                                              const BearerAction& action, const std::vector<ConnectedMcpEntry>* known) {
  const bool hermes = client.kind == ClientKind::Hermes;
  if (std::holds_alternative<BearerKeep>(action)) return {};
  const auto plan_headers = [&](std::optional<std::string_view> value, bool secret) {
    return known != nullptr ? plan_connected_entry_headers(plan, client.kind, client.config_path, *known,
                                                           kAuthorizationHeader, value, secret)
                            : plan_connected_entry_headers(plan, client.kind, client.config_path, server_url,
                                                           kAuthorizationHeader, value, secret);
  };
  // Hermes's auth mode and its `.env` key go with its `quill-mesh` entry: an
  // entry of the user's own gets neither.
  const bool hermes_entry_users =
      hermes && users_own_product_entry(plan, client.kind, client.config_path, server_url).has_value();
  if (const auto* set = std::get_if<BearerSet>(&action)) {
    if (client.kind == ClientKind::OpenClaw || hermes_entry_users) return {};
    const std::string value = hermes ? std::string(kHermesBearerReference) : "Bearer " + set->token;
    QM_SURFACE_TRY(plan_headers(value, !hermes));
    if (hermes) {
      QM_SURFACE_TRY(plan_mcp_auth_mode(plan, client.config_path, kProductMcpEntryName, true));
      QM_SURFACE_TRY(plan_env_file_api_key(plan, hermes_env_path(client.config_path), set->token));
    }
    keep_bearer_files_private(plan);
    return {};
  }
  // A clear takes only the bearers Quillmesh wrote: an `Authorization` of
  // the user's own, even on the service's origin, stays.
  std::vector<ConnectedMcpEntry> entries;
  if (known != nullptr) {
    entries = *known;
  } else {
    auto read = read_connected_mcp_entries(client.kind, client.config_path, server_url);
    if (!read) return std::unexpected(read.error().to_string());
    entries = std::move(*read);
  }
  std::erase_if(entries, [&](const ConnectedMcpEntry& entry) {
    auto header = inspect_mcp_entry_headers(client.kind, client.config_path, entry, kAuthorizationHeader);
    return header && *header && !is_recorded_bearer(**header);
  });
  if (!entries.empty()) {
    QM_SURFACE_TRY(plan_connected_entry_headers(plan, client.kind, client.config_path, std::move(entries),
                                                kAuthorizationHeader, std::nullopt, false));
  }
  if (hermes) {
    if (!hermes_entry_users) QM_SURFACE_TRY(plan_mcp_auth_mode(plan, client.config_path, kProductMcpEntryName, false));
    QM_SURFACE_TRY(plan_env_file_api_key(plan, hermes_env_path(client.config_path), std::nullopt));
  }
  keep_bearer_files_private(plan);
  return {};
}

SurfaceResult<std::optional<std::vector<ConnectedMcpEntry>>> plan_client_credential_edits(
    ConfigPlan& plan, const ClientFiles& client, std::string_view server_url, std::optional<std::string_view> workspace,
    const BearerAction& action, std::span<const std::string> left_alone) {
  using Out = std::optional<std::vector<ConnectedMcpEntry>>;
  if (!is_regular_file(client.config_path)) return Out{};
  if (auto parsed = check_client_config_parses(client.kind, client.config_path); !parsed) {
    return std::unexpected(parsed.error().to_string());
  }
  auto on_disk = read_connected_mcp_entries(client.kind, client.config_path, server_url);
  if (!on_disk) return std::unexpected(on_disk.error().to_string());
  std::erase_if(*on_disk, [&](const ConnectedMcpEntry& entry) {
    return entry.name != kProductMcpEntryName && std::ranges::find(left_alone, entry.name) != left_alone.end();
  });
  if (on_disk->empty()) return Out{};
  const std::vector<ConnectedMcpEntry> known = *on_disk;
  auto entries = plan_connected_entry_headers(plan, client.kind, client.config_path, std::move(*on_disk),
                                              kWorkspaceHeader, workspace, false);
  keep_bearer_files_private(plan);
  if (!entries) return std::unexpected(entries.error().to_string());
  if (auto bearer = plan_harness_bearer_edits(plan, client, server_url, action, &known); !bearer) {
    return std::unexpected(std::move(bearer).error());
  }
  return Out{std::move(*entries)};
}

SurfaceResult<void> plan_bearer_header_edit(ConfigPlan& plan, const ClientFiles& client,
                                            const ConnectedMcpEntry& entry) {
  if (entry.kind != client.kind) return std::unexpected(std::string("MCP entry does not belong to this client"));
  if (const auto* keys = std::get_if<JsonKeyPath>(&entry.locator); keys && is_json_client(client.kind)) {
    QM_SURFACE_TRY(plan_json_entry_header(plan, client.kind, client.config_path, keys->keys, kAuthorizationHeader,
                                          std::nullopt, false));
  } else if (const auto* table = std::get_if<TomlTableHeader>(&entry.locator); table && is_toml_client(client.kind)) {
    QM_SURFACE_TRY(plan_toml_entry_header(plan, client.kind, client.config_path, table->header_line,
                                          kAuthorizationHeader, std::nullopt, false));
  } else if (const auto* key = std::get_if<YamlEntryKey>(&entry.locator); key && is_yaml_client(client.kind)) {
    QM_SURFACE_TRY(
        plan_yaml_entry_header(plan, client.config_path, key->key, kAuthorizationHeader, std::nullopt, false));
    QM_SURFACE_TRY(plan_mcp_auth_mode(plan, client.config_path, entry.name, false));
  } else {
    return std::unexpected(std::string("MCP entry does not belong to this client format"));
  }
  keep_bearer_files_private(plan);
  return {};
}

SurfaceResult<std::size_t> strip_matching_client_bearer(ConfigPlan& plan, const ClientFiles& client,
                                                        std::string_view server_url, std::string_view fingerprint) {
  const bool hermes = client.kind == ClientKind::Hermes;
  std::optional<std::string> env_token;
  if (hermes) {
    auto read = read_hermes_env_bearer(client.config_path);
    if (!read) return std::unexpected(std::move(read).error());
    env_token = std::move(*read);
  }
  auto entries = read_connected_mcp_entries(client.kind, client.config_path, server_url);
  if (!entries) return std::unexpected(entries.error().to_string());
  std::size_t count = 0;
  for (const ConnectedMcpEntry& entry : *entries) {
    auto header = inspect_mcp_entry_headers(client.kind, client.config_path, entry, kAuthorizationHeader);
    if (!header) return std::unexpected(header.error().to_string());
    if (!*header) continue;
    std::optional<std::string> token;
    if (hermes) {
      token = resolve_bearer_token(**header, env_token);
    } else {
      std::string_view value = **header;
      if (value.starts_with("Bearer ")) value.remove_prefix(7);
      token = std::string(trim(value));
    }
    if (!token || !bearer_fingerprint_matches(*token, fingerprint)) continue;
    if (auto cleared = plan_bearer_header_edit(plan, client, entry); !cleared) {
      return std::unexpected(std::move(cleared).error());
    }
    ++count;
  }
  if (hermes && env_token && bearer_fingerprint_matches(*env_token, fingerprint)) {
    QM_SURFACE_TRY(plan_env_file_api_key(plan, hermes_env_path(client.config_path), std::nullopt));
  }
  return count;
}

SurfaceResult<void> strip_stale_entry_bearers(ConfigPlan& plan, std::span<const McpEntryTarget> targets,
                                              std::string_view server_url) {
  std::optional<std::string> cleared_hermes_config;
  bool kept_hermes_reference = false;
  for (const McpEntryTarget& target : targets) {
    const ClientFiles& client = target.client;
    auto on_disk = read_connected_mcp_entries(client.kind, client.config_path, server_url);
    if (!on_disk) return std::unexpected(on_disk.error().to_string());
    const auto same = std::find_if(on_disk->begin(), on_disk->end(), [&](const ConnectedMcpEntry& entry) {
      return entry.name == target.entry.name && entry.location == target.entry.location;
    });
    bool already_connected = same != on_disk->end();
    if (already_connected && target.entry.location == "global" && target.entry.name == kProductMcpEntryName) {
      // The product's own entry is the one a plan re-points: it was connected
      // before only when its URL on disk is already the server's.
      auto disk_url = read_mcp_entry_url(client.kind, client.config_path, target.entry.name);
      if (!disk_url) return std::unexpected(disk_url.error().to_string());
      already_connected = *disk_url && **disk_url == server_url;
    }
    if (already_connected) {
      if (client.kind == ClientKind::Hermes) {
        auto header = inspect_mcp_entry_headers(client.kind, client.config_path, *same, kAuthorizationHeader);
        if (!header) return std::unexpected(header.error().to_string());
        if (*header && **header == kHermesBearerReference) kept_hermes_reference = true;
      }
      continue;
    }
    if (auto cleared = plan_bearer_header_edit(plan, client, target.entry); !cleared) {
      return std::unexpected(std::move(cleared).error());
    }
    if (client.kind == ClientKind::Hermes) cleared_hermes_config = client.config_path;
  }
  if (cleared_hermes_config && !kept_hermes_reference) {
    QM_SURFACE_TRY(plan_env_file_api_key(plan, hermes_env_path(*cleared_hermes_config), std::nullopt));
  }
  return {};
}

SurfaceResult<void> strip_unreferenced_env_bearer(ConfigPlan& plan, const ClientFiles& client,
                                                  std::string_view server_url) {
  if (client.kind != ClientKind::Hermes) return {};
  auto env_token = read_hermes_env_bearer(client.config_path);
  if (!env_token) return std::unexpected(std::move(env_token).error());
  if (!*env_token) return {};
  // Entries that stay connected keep their header on disk; the plan only
  // clears the headers of entries it points at the server anew.
  auto entries = read_connected_mcp_entries(client.kind, client.config_path, server_url);
  if (!entries) return std::unexpected(entries.error().to_string());
  for (const ConnectedMcpEntry& entry : *entries) {
    auto header = inspect_mcp_entry_headers(client.kind, client.config_path, entry, kAuthorizationHeader);
    if (!header) return std::unexpected(header.error().to_string());
    if (*header && **header == kHermesBearerReference) return {};
  }
  QM_SURFACE_TRY(plan_env_file_api_key(plan, hermes_env_path(client.config_path), std::nullopt));
  return {};
}

}  // namespace qm
