// Whose the product's entry in a coding tool's configuration is.
#include "core/clients/entry_ownership.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

void add_origin(std::vector<HttpOrigin>& out, std::string_view url) {
  if (url.empty()) return;
  auto origin = http_origin(url);
  if (origin && std::ranges::find(out, *origin) == out.end()) out.push_back(std::move(*origin));
}

// The names of the folders of `dir`, and of its ".json" files without the ending.
std::vector<std::string> names_in(const std::string& dir, bool json_files) {
  std::vector<std::string> out;
  DirectoryListing listing(dir);
  if (!listing.is_open()) return out;
  while (auto name = listing.next_name()) {
    if (name->starts_with('.')) continue;
    if (json_files) {
      if (name->ends_with(".json")) out.push_back(name->substr(0, name->size() - 5));
    } else {
      out.push_back(std::move(*name));
    }
  }
  return out;
}

// The manifest and session files of every environment: the connection's
// own, then each profile's.
std::vector<std::string> profile_files(std::string_view file) {
  const std::string state = state_dir_or_dot();
  std::vector<std::string> out;
  for (const std::string& name : names_in(join_path(state, "envs"), false)) {
    if (!is_valid_environment_name(name)) continue;
    out.push_back(join_path(join_path(join_path(state, "envs"), name), file));
  }
  return out;
}

// The TOML table's first `url` value.
std::string toml_table_url(std::string_view table) {
  const std::vector<std::string> wanted{"url"};
  for (const TomlLine& line : scan_toml_lines(table)) {
    if (toml_line_key(line) != wanted) continue;
    const std::string_view value = trim_unicode_whitespace(toml_line_value(line));
    if (auto decoded = parse_toml_string(value)) return std::move(*decoded);
    return std::string(value);
  }
  return {};
}

ProductEntryOwnership toml_ownership(std::string_view text, std::span<const HttpOrigin> origins) {
  ProductEntryOwnership out;
  if (utf8_error_text(text)) return out;
  const std::string header = toml_entry_header_line(kProductMcpEntryName);
  const std::string outside = strip_managed_block(text, ManagedBlockSyntax::toml);
  if (const auto span = find_toml_table_span(outside, header)) {
    out.outside_block = true;
    out.url = toml_table_url(std::string_view(outside).substr(span->start, span->end - span->start));
    out.owner = on_origin(out.url, origins) ? EntryOwner::quillmesh : EntryOwner::user;
    return out;
  }
  // The table that setup writes stands in the managed block.
  if (const auto span = find_toml_table_span(text, header)) {
    out.url = toml_table_url(text.substr(span->start, span->end - span->start));
    out.owner = EntryOwner::quillmesh;
  }
  return out;
}

}  // namespace

std::vector<HttpOrigin> quillmesh_origins() {
  std::vector<HttpOrigin> out;
  // The built-in environments every installation has, then the user's own.
  add_origin(out, production_mcp_url());
  add_origin(out, staging_mcp_url());
  add_origin(out, read_json_string(connection_manifest_path(), "url"));
  for (const std::string& manifest : profile_files("manifest.json")) add_origin(out, read_json_string(manifest, "url"));
  if (auto registry = read_environment_registry()) {
    for (const RegistryEntry& entry : *registry) add_origin(out, entry.mcp_url);
  }
  const std::string attachments = join_path(state_dir_or_dot(), "attachments");
  for (const std::string& name : names_in(attachments, true)) {
    add_origin(out, read_json_string(join_path(attachments, name + ".json"), "url"));
  }
  return out;
}

bool on_origin(std::string_view url, std::span<const HttpOrigin> origins) {
  const auto origin = http_origin(url);
  return origin && std::ranges::find(origins, *origin) != origins.end();
}

ProductEntryOwnership product_entry_ownership(ClientKind kind, const std::string& path,
                                              std::span<const HttpOrigin> origins,
                                              const std::optional<std::string>& text, std::string_view also_ours) {
  std::vector<HttpOrigin> ours(origins.begin(), origins.end());
  add_origin(ours, also_ours);
  if (is_toml_client(kind)) {
    if (text) return toml_ownership(*text, ours);
    auto read = read_file(path);
    if (!read) return {};
    return toml_ownership(*read, ours);
  }
  auto entry = read_mcp_entry(kind, path, kProductMcpEntryName);
  if (!entry || !*entry) return {};
  ProductEntryOwnership out;
  if (auto url = read_mcp_entry_url(kind, path, kProductMcpEntryName); url && *url) out.url = std::move(**url);
  out.owner = on_origin(out.url, ours) ? EntryOwner::quillmesh : EntryOwner::user;
  return out;
}

ProductEntryOwnership json_product_entry_ownership(ClientKind kind, const std::string& path, std::string_view text,
                                                   bool text_checked, std::span<const HttpOrigin> origins,
                                                   std::string_view also_ours) {
  const std::vector<std::string> key_path = mcp_entry_key_path(kind, kProductMcpEntryName);
  auto entry = read_json_object(path, text, key_path, text_checked);
  if (!entry || !*entry || !(*entry)->is_object()) return {};
  std::vector<HttpOrigin> ours(origins.begin(), origins.end());
  add_origin(ours, also_ours);
  ProductEntryOwnership out;
  if (const json::Value* url = (*entry)->find("url"); url != nullptr && url->is_string()) out.url = url->as_string();
  out.owner = on_origin(out.url, ours) ? EntryOwner::quillmesh : EntryOwner::user;
  return out;
}

std::optional<std::string> users_own_product_entry(const ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                   std::string_view also_ours) {
  std::optional<std::string> text;
  if (is_toml_client(kind)) {
    auto planned = current_or_planned_text(plan.changes, path);
    if (!planned || !*planned) return std::nullopt;
    text = std::move(**planned);
  }
  const std::vector<HttpOrigin> origins = quillmesh_origins();
  ProductEntryOwnership owner = product_entry_ownership(kind, path, origins, text, also_ours);
  if (owner.owner != EntryOwner::user) return std::nullopt;
  return std::move(owner.url);
}

std::string kept_by_user_text(std::string_view client, std::string_view url, std::string_view config_path,
                              bool on_quillmesh_origin, std::string_view choice) {
  const std::string at = url.empty() ? std::string("without a URL") : fmt::format("at {}", url);
  std::string text = fmt::format("{} keeps its manually configured Quillmesh MCP entry ({})", client, at);
  if (on_quillmesh_origin) return text;
  const std::string rerun = choice.empty() ? std::string(
                                                 "'quillmesh setup apply --clients <list>' with every coding "
                                                 "tool Quillmesh should set up")
                                           : fmt::format("'quillmesh setup apply --clients {}'", choice);
  text += fmt::format(
      "; Quillmesh does not change it and does not connect {}: to let Quillmesh connect it, rename or remove the "
      "'quill-mesh' entry in {}, then run {}",
      client_display_name(client), config_path, rerun);
  return text;
}

bool is_recorded_bearer(std::string_view header_value) {
  std::string_view value = header_value;
  if (!value.starts_with("Bearer ")) return false;
  value.remove_prefix(7);
  value = trim_unicode_whitespace(value);
  if (value.empty()) return false;
  if (value == "${MCP_QUILL_MESH_API_KEY}") return true;
  std::vector<std::string> sessions{oauth_session_path(), legacy_oauth_session_path()};
  for (std::string& path : profile_files("oauth.json")) sessions.push_back(std::move(path));
  const std::string fingerprint = [&] {
    // The fingerprint the grant records keep: the first 16 hex digits of the
    // token's SHA-256, as `fingerprint_harness_grant` makes it.
    service::ChildResponse child;
    child.accessToken = std::string(value);
    return service::fingerprint_harness_grant(child).token_fingerprint;
  }();
  for (const std::string& path : sessions) {
    const auto grants = service::read_harness_grants(path);
    if (!grants) continue;
    for (const auto& [harness, record] : grants->grants) {
      if (record.token_fingerprint == fingerprint) return true;
    }
  }
  return false;
}

bool is_recorded_workspace(std::string_view value) {
  if (value.empty()) return false;
  if (read_json_string(connection_manifest_path(), "workspace") == value) return true;
  return std::ranges::any_of(profile_files("manifest.json"),
                             [&](const std::string& path) { return read_json_string(path, "workspace") == value; });
}

}  // namespace qm
