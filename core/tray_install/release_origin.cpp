/*
 * Works out which service origin the tray downloads come from and turns it into a feed base
 * address. Sources are tried in a fixed order, and one that is missing or unusable hands over to
 * the next instead of raising an error. The files and environment variables are read again on each
 * call, so a changed selection takes effect without a restart.
 */
#include "core/tray_install/release_origin.hpp"

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/release/tray_release.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {
namespace {

bool is_http_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// The name becomes a path component below `envs/`, so separators are refused and the first
// character must be a letter or digit, which also keeps out hidden names.
bool is_environment_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  for (const char c : name) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> active_environment_url() {
  const std::string state = state_dir_or_dot();
  auto active = read_file(join_path(state, "active"), 4096);
  if (!active) return std::nullopt;
  std::string name = *active;
  // Strips one line ending, newline first: "prod\r\n" becomes "prod". A second newline would stay
  // and fail the name check.
  if (name.ends_with('\n')) name.pop_back();
  if (name.ends_with('\r')) name.pop_back();
  if (!is_environment_name(name)) return std::nullopt;
  return read_manifest_url(join_path(state, "envs/" + name + "/manifest.json"));
}

}  // namespace

std::string resolve_release_origin() {
  std::string chosen;
  if (auto url = read_manifest_url(connection_manifest_path()); url && is_http_url(*url)) {
    chosen = *url;
  } else if (auto env_url = active_environment_url(); env_url && is_http_url(*env_url)) {
    chosen = *env_url;
  } else if (auto mcp = non_empty_utf8_var("QM_MCP_URL")) {
    chosen = *mcp;
  } else if (auto legacy = non_empty_utf8_var("QUILLMESH_MCP_URL")) {
    chosen = *legacy;
  } else {
    chosen = production_mcp_url();
  }
  if (chosen.size() > 3 && chosen.ends_with("/mcp")) chosen.resize(chosen.size() - 4);
  return chosen;
}

std::optional<std::string> tray_release_feed_base(std::string_view tag, std::string_view channel) {
  const auto explicit_base = non_empty_utf8_var("QM_TRAY_BASE_URL");
  const std::string origin = resolve_release_origin();
  // The prerelease channel overrides the caller's `tag`, even a non-empty one.
  const std::string_view chosen_tag = channel == "prerelease" ? std::string_view("tray-latest") : tag;
  return tray_download_base_url(chosen_tag,
                                explicit_base ? std::optional<std::string_view>(*explicit_base) : std::nullopt,
                                origin.empty() ? std::nullopt : std::optional<std::string_view>(origin));
}

}  // namespace qm
