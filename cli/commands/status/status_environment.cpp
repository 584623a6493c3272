// Every comparison here is byte for byte: a URL written differently from the
// expected one is drift, so that a user sees it, even when both name the
// same server.
#include "cli/commands/status/status_environment.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include "cli/commands/status/status_collectors.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/environment_switch/env_switch.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance.hpp"

namespace qm::cli {
namespace {

using json::Object;
using json::Value;

// Reads the MCP URLs recorded on this machine, works out the one the active environment calls for,
// and reports where they part. The small readers turn a missing file, bad JSON or a value of the
// wrong type into an empty string, so the comparisons need no error path.
// collect_environment_status settles the active name first, then the expected URL, then fills the
// surfaces and compares them. Two markers travel among the URLs: "<malformed>" counts as drift,
// "<unknown>" from the tray does not. detect_config_drift takes the finished object and also
// compares attachments with their clients' configuration files, which the collected flag does not
// cover.
constexpr std::size_t kReadCap = std::size_t{64} << 20;
constexpr std::string_view kServerName = "quill-mesh";

// Follows symbolic links, so a link whose target is gone counts as absent, as does a path that
// stat may not reach. A directory counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Goes down one object per key and reads a string at the end; a missing member, a non-object on
// the way or a value of another type gives an empty string. With no keys it reads `value` itself,
// which may be null: that is how the surfaces are looked up later.
std::string string_at(const Value* value, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (value == nullptr || !value->is_object()) return {};
    value = value->find(key);
  }
  const auto text = value != nullptr ? value->if_string() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

// An unreadable file, text that is not JSON and a missing member all look the same to the caller.
// The result has to be a copy, since the parsed document ends with this call.
std::string json_file_string(const std::string& path, std::initializer_list<std::string_view> keys) {
  const auto text = read_file(path, kReadCap);
  if (!text) return {};
  const auto parsed = json::parse(*text);
  return parsed ? string_at(&*parsed, keys) : std::string();
}

// The reader's answer has two layers, and both must hold a value before `**url` may be read;
// either one empty gives an empty string.
std::string entry_url(ClientKind kind, const std::string& path, std::string_view name) {
  auto url = read_mcp_entry_url(kind, path, name);
  return url && *url ? **url : std::string();
}

// The first line of the `active` file wins; an absent file or an empty first line falls back to
// the manifest's `environment`, and then to "unconfigured". The result is therefore never empty.
std::string active_name(const std::string& state, const std::string& manifest) {
  if (const auto text = read_file(join_path(state, "active"), kReadCap)) {
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    // The text is longer than the line only when a newline was found, so a carriage return is
    // dropped only as part of a line ending: "staging\r\n" gives "staging", while a lone final
    // "\r" stays in the name.
    if (line.ends_with('\r') && text->size() > line.size()) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  std::string environment = read_json_string(manifest, "environment");
  return environment.empty() ? "unconfigured" : environment;
}

// The two built-in names are answered before any file is read, so a profile folder called
// "staging" or "production" has no say here.
std::string expected_url(const std::string& name, const std::string& state, const std::string& manifest) {
  if (name == "staging") return staging_mcp_url_as_set();
  if (name == "production") return production_mcp_url_as_set();
  // The name comes from a file; one that would leave `envs` names no profile.
  const bool plain_name = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  std::string url = plain_name ? read_json_string(join_path(state, "envs/" + name + "/manifest.json"), "url") : "";
  // With no profile URL the connection manifest supplies the expected one. The manifest surface is
  // then compared with its own value and agrees, and only the other surfaces can show drift.
  return url.empty() ? read_json_string(manifest, "url") : url;
}

// No session file gives an empty string, which is not compared; a file whose URL does not parse as
// a server origin gives the marker that the collector counts as drift.
std::string oauth_surface(const std::string& session_path) {
  if (!exists(session_path)) return {};
  std::string url = read_json_string(session_path, "url");
  return parse_server_origin(url) ? url : std::string("<malformed>");
}

// Empty means no installed tray with a known process; "<unknown>" means one runs but its cache
// cannot be tied to it or holds no usable address. Neither is drift, so only a URL confirmed for a
// running tray is compared.
std::string tray_surface(const std::string& state) {
  const auto tray = locate_installed_tray();
  if (!tray || tray->known_pids.empty()) return {};
  const auto cache = read_file(join_path(state, "tray/environment-cache.json"), kReadCap);
  if (!cache) return "<unknown>";
  const std::string pid = tray_provenance_field(*cache, "pid");
  std::string api_base = tray_provenance_field(*cache, "api_base");
  bool running = false;
  // The cache speaks for the tray only if the pid written in it is among the known ones; a cache
  // left by an ended process is not believed. An empty pid never matches.
  for (const std::string& known : tray->known_pids) running = running || (!pid.empty() && known == pid);
  if (!running || !parse_server_origin(api_base)) return "<unknown>";
  while (api_base.ends_with('/')) api_base.pop_back();
  // Trailing slashes must be gone by now, because the comparison is byte for byte and a doubled
  // slash before "mcp" would read as drift.
  return api_base + "/mcp";
}

Object oauth_session_object(const std::string& path, std::optional<std::int64_t> now_seconds, bool& expired,
                            bool& refreshable) {
  Object out;
  const bool present = exists(path);
  const auto expires = present ? read_expires_at(path) : std::nullopt;
  std::optional<std::int64_t> expires_at;
  if (expires) {
    // The fraction is cut before the comparison: 100.9 becomes 100, so at second 100 the session
    // is already expired, since "valid" needs `now` to be strictly smaller.
    const double value = std::trunc(*expires);
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases
    // are settled before the cast. The bound is 2^63, one above the largest int64, hence `>=`;
    // infinities land on the limits too.
    if (std::isnan(value)) {
      expires_at = 0;
    } else if (value >= 9.2233720368547758e18) {
      expires_at = std::numeric_limits<std::int64_t>::max();
    } else if (value <= -9.2233720368547758e18) {
      expires_at = std::numeric_limits<std::int64_t>::min();
    } else {
      expires_at = static_cast<std::int64_t>(value);
    }
  }
  std::int64_t now = now_seconds.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Keeps `now` at zero or above, so that an expiry of 0, which NaN also becomes, is expired under
  // any clock.
  if (now < 0) now = 0;
  std::string state = "absent";
  // A session file without a readable expiry is "malformed", not "expired"; the caller treats it
  // as drift even when it could be refreshed.
  if (present) state = expires_at ? (now < *expires_at ? "valid" : "expired") : "malformed";
  refreshable = false;
  if (present) {
    const auto session = read_json_object(path);
    // All three members are needed, and the expiry plays no part: a valid session can be reported
    // as not refreshable, and an expired one as refreshable.
    refreshable = session && !json_string_member(*session, "refresh_token").empty() &&
                  !json_string_member(*session, "client_id").empty() && !json_string_member(*session, "url").empty();
  }
  expired = state == "expired";
  out.push_back("state", state);
  out.push_back("expires_at", expires_at ? Value(static_cast<long long>(*expires_at)) : Value(nullptr));
  out.push_back("refreshable", refreshable);
  return out;
}

// The URL of profile `profile` in the environment registry, when it names one.
std::optional<std::string> registry_profile_url(const std::string& state, const std::string& profile) {
  const auto registry = read_json_object(join_path(state, "environments.json"));
  if (!registry) return std::nullopt;
  const Value* environments = registry->find("environments");
  const Value* entry = environments != nullptr && environments->is_object() ? environments->find(profile) : nullptr;
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const Value* url = entry->find("mcpUrl");
  // `url` is consulted only when `mcpUrl` is absent. An `mcpUrl` that is not a string ends the
  // lookup without a URL.
  if (url == nullptr) url = entry->find("url");
  const auto text = url != nullptr ? url->if_string() : std::nullopt;
  if (!text) return std::nullopt;
  return std::string(*text);
}

// `drift` is only ever set to true here, so the caller must start it at false. The map puts the
// attachments in name order, whatever order the directory yields.
Object attachments_object(const std::string& state, bool& drift) {
  std::map<std::string, Object> records;
  DirectoryListing listing(join_path(state, "attachments"));
  while (auto file = listing.next_name()) {
    auto record = read_json_object(join_path(listing.dir(), *file));
    if (!record) continue;
    const Value* name = record->find("name");
    // The key comes from the record's own `name`, not from its file name; a record without a
    // string there is left out of both the report and the drift check.
    if (name == nullptr || !name->is_string()) continue;
    const std::string key(name->as_string());
    const std::string profile = json_string_member(*record, "profile");
    const std::string url = json_string_member(*record, "url");
    Object kept;
    for (const auto& member : record->members()) {
      if (member.first != "name") kept.push_back(member.first, member.second);
    }
    // When two files carry the same name the one read later replaces the other, yet each has its
    // URL checked below, so a replaced record can still raise drift.
    records.insert_or_assign(key, std::move(kept));
    // A profile the registry does not know is no drift; only a registered URL that differs from
    // the record's is.
    if (const auto registered = registry_profile_url(state, profile); registered && *registered != url) drift = true;
  }
  Object out;
  for (auto& [key, record] : records) out.push_back(key, std::move(record));
  return out;
}

// Compares whole items of a comma-separated list, so "code" is not found in "opencode,codex".
// Items are not trimmed.
bool listed(std::string_view clients, std::string_view key) {
  std::size_t start = 0;
  while (start <= clients.size()) {
    const std::size_t comma = clients.find(',', start);
    const std::string_view item = clients.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (item == key) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The URL of the attached entry `name` in `client`'s configuration.
std::string attached_entry_url(const ClientFiles& client, std::string_view name) {
  // The tools keep their entries in different places: Claude Code under `mcpServers`, OpenCode
  // under `mcp`, Codex and Grok in a TOML table. An entry that cannot be read comes back empty and
  // so differs from a recorded URL.
  switch (client.kind) {
    case ClientKind::ClaudeCode:
      return json_file_string(client.config_path, {"mcpServers", name, "url"});
    case ClientKind::OpenCode:
      return json_file_string(client.config_path, {"mcp", name, "url"});
    case ClientKind::Codex:
    case ClientKind::Grok: {
      const auto text = read_file(client.config_path, kReadCap);
      return text ? toml_table_url(*text, name) : std::string();
    }
    case ClientKind::Hermes:
    case ClientKind::OpenClaw:
      return entry_url(client.kind, client.config_path, name);
  }
  return {};
}

// Whether a tool the manifest does not list still holds the product's
// entry at another URL than the active environment's: its managed guidance
// block says Quillmesh wrote it (a user's own table has none). With the
// choice record damaged a switch may have left such a tool behind.
bool unlisted_tool_left_elsewhere(const Object& surfaces, std::string_view clients, std::string_view expected) {
  for (const std::string_view key : kClientKeys) {
    if (listed(clients, key)) continue;
    const std::string url = string_at(surfaces.find(key), {});
    const std::string guidance = string_at(surfaces.find(std::string(key) + "_guidance"), {});
    // Both the entry and the guidance must be there: an entry alone may be the user's own, and
    // guidance alone has no URL to compare.
    if (!url.empty() && !guidance.empty() && url != expected) return true;
  }
  return false;
}

}  // namespace

std::string toml_table_url(std::string_view text, std::string_view name) {
  const std::string header = "[mcp_servers." + std::string(name) + "]";
  bool inside = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text moves on before the line is looked at, so each `continue` below makes progress and
    // a last line without a newline ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      // Any other header closes the table, a sub-table included: after "[mcp_servers.x.env]" a
      // "url" line no longer counts for x.
      inside = line == header;
      continue;
    }
    if (!inside || !line.starts_with("url")) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return {};
    std::string_view value = trim(line.substr(equals + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

EnvironmentStatus collect_environment_status(std::optional<std::int64_t> now) {
  const std::string state = state_dir_or_dot();
  const std::string manifest = connection_manifest_path();
  const std::string home = home_dir();
  const std::string codex = non_empty_var("CODEX_HOME").value_or(join_path(home, ".codex"));
  const std::string opencode = opencode_config_dir();
  const std::string hermes = hermes_home_dir();
  const std::string session_path = qm::oauth_session_path();

  // The expected URL depends on this name, and nearly every comparison below depends on that URL,
  // so the order is fixed.
  const std::string active = active_name(state, manifest);
  const std::string expected = expected_url(active, state, manifest);

  // The order of insertion is the order in the report and follows kEnvironmentSurfaceKeys. The
  // checks below build the guidance key by adding "_guidance" to a tool's key, so the two names
  // must stay paired.
  Object surfaces;
  surfaces.push_back("manifest", read_json_string(manifest, "url"));
  surfaces.push_back("oauth", oauth_surface(session_path));
  surfaces.push_back("claude", client_config_mcp_url(join_path(home, ".claude.json")));
  surfaces.push_back("claude_guidance", parse_claude_mcp_list(join_path(home, ".claude/CLAUDE.md")));
  surfaces.push_back("codex", client_config_mcp_url(join_path(codex, "config.toml")));
  surfaces.push_back("codex_guidance", parse_claude_mcp_list(join_path(codex, "AGENTS.md")));
  surfaces.push_back("grok", client_config_mcp_url(join_path(home, ".grok/config.toml")));
  surfaces.push_back("grok_guidance", parse_claude_mcp_list(join_path(home, ".grok/AGENTS.md")));
  surfaces.push_back("opencode", json_file_string(join_path(opencode, "opencode.json"), {"mcp", kServerName, "url"}));
  surfaces.push_back("opencode_guidance", parse_claude_mcp_list(join_path(opencode, "AGENTS.md")));
  surfaces.push_back("hermes", entry_url(ClientKind::Hermes, join_path(hermes, "config.yaml"), kServerName));
  surfaces.push_back("hermes_guidance", parse_claude_mcp_list(join_path(hermes, "SOUL.md")));
  surfaces.push_back("openclaw", entry_url(ClientKind::OpenClaw, openclaw_config_path(), kServerName));
  surfaces.push_back("openclaw_guidance", parse_claude_mcp_list(join_path(openclaw_workspace_dir(), "AGENTS.md")));
  surfaces.push_back("tray", tray_surface(state_dir_or_current()));

  bool expired = false;
  bool refreshable = false;
  Object session = oauth_session_object(session_path, now, expired, refreshable);
  bool drift = false;
  Object attachments = attachments_object(state, drift);

  auto surface = [&](std::string_view key) { return string_at(surfaces.find(key), {}); };
  // A malformed surface is drift wherever it stands, even for a tool the manifest does not list.
  for (const auto& member : surfaces.members()) {
    if (member.second.is_string() && member.second.as_string() == "<malformed>") drift = true;
  }
  // Compared even when empty: a manifest without a URL is drift once a URL is expected. The OAuth
  // session and the tray, by contrast, count only when they state one.
  if (surface("manifest") != expected) drift = true;
  if (const std::string oauth = surface("oauth"); !oauth.empty() && oauth != expected) drift = true;
  if (const std::string tray = surface("tray"); !tray.empty() && tray != "<unknown>" && tray != expected) drift = true;
  const std::string clients = read_json_string(manifest, "clients");
  const std::vector<ClientFiles> map = client_file_map();
  for (const std::string_view key : kClientKeys) {
    if (!listed(clients, key)) continue;
    const std::string guidance = std::string(key) + "_guidance";
    // An entry of the user's own, whatever its address, is no drift:
    // Quillmesh keeps it and never moves it, and writes no guidance beside
    // it.
    const std::string entry = surface(key);
    const ClientFiles* files = find_client(map, key);
    const bool users_own = !entry.empty() && entry != "<malformed>" && files != nullptr &&
                           users_own_product_entry(ConfigPlan{}, files->kind, files->config_path).has_value();
    // For a listed tool both the entry and the guidance must equal the expected URL, so a missing
    // one is drift whenever a URL is expected.
    if (!users_own && (entry != expected || surface(guidance) != expected)) drift = true;
  }
  if (unlisted_tool_left_elsewhere(surfaces, clients, expected)) drift = true;
  const std::string session_state = string_at(session.find("state"), {});
  // An absent session is no drift, and neither is an expired one that can be refreshed.
  if ((expired && !refreshable) || session_state == "malformed") drift = true;

  EnvironmentStatus out;
  out.object.push_back("active", active);
  out.object.push_back("expected_url", expected);
  // The surfaces are moved away here, so every check that reads them, through the `surface` lambda
  // too, has to come before this line.
  out.object.push_back("surfaces", std::move(surfaces));
  out.object.push_back("oauth_session", std::move(session));
  out.object.push_back("attachments", std::move(attachments));
  out.object.push_back("drift", drift);
  out.drift = drift;
  return out;
}

bool detect_config_drift(const json::Object& status) {
  const Value* drift = status.find("drift");
  // A drift already reported settles the answer without opening any tool's configuration.
  if (drift != nullptr && drift->is_bool() && drift->as_bool()) return true;
  const Value* attachments = status.find("attachments");
  if (attachments == nullptr || !attachments->is_object()) return false;
  const std::vector<ClientFiles> map = client_file_map();
  for (const auto& [name, record] : attachments->as_object().members()) {
    const std::string url = string_at(&record, {"url"});
    const std::string clients = string_at(&record, {"clients"});
    for (const ClientFiles& client : map) {
      // An attachment names its clients in a comma-separated string, and its own name is the
      // entry's name in each tool. Clients that are not in the file map are not looked at.
      if (!listed(clients, client.name)) continue;
      if (attached_entry_url(client, name) != url) return true;
    }
  }
  return false;
}

}  // namespace qm::cli
