// The login target, the token check and the workspace choice.
#include "core/signin/login_target.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/auth/login_store.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/environments/environment_naming.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/http/http_client.hpp"
#include "core/mcp/requests.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/update_notice.hpp"

namespace qm {
namespace {

constexpr std::chrono::seconds kTokenCheckTimeout{20};

// The active environment's profile manifest, or the empty path without one.
std::string profile_manifest_path(const std::optional<std::string>& active) {
  if (!active) return {};
  return environment_manifest_path(state_dir_or_dot(), *active).value_or(std::string());
}

// The environment's MCP URL, with its profile manifest as the fallback.
std::string active_environment_url(const std::optional<std::string>& active) {
  if (!active) return {};
  return environment_mcp_url(*active, profile_manifest_path(active));
}

// Whether the environment in use can still sign its requests: a session
// file with a credential, or a token variable that the manifest names.
bool signed_in_to_environment_in_use() {
  if (read_json_string(connection_manifest_path(), "auth").starts_with("token-env:")) return true;
  const std::string session = oauth_session_path();
  return !read_json_string(session, "access_token").empty() || !read_json_string(session, "refresh_token").empty();
}

// The environment other than `active` whose MCP URL is `url` (a built-in, a
// registry entry or the profile of an earlier sign-in), when there is one.
struct UrlHolder {
  std::string name;
  bool built_in = false;
  // A profile an earlier sign-in made, which a sign-in finds again.
  bool signed_in_before = false;
};
std::optional<UrlHolder> environment_holding(const std::string& url, const std::optional<std::string>& active) {
  const auto same = [&](const std::string& candidate) {
    const auto canonical = canonical_mcp_url(candidate);
    return canonical && *canonical == url;
  };
  for (const auto& [name, built_in_url] : {std::pair<std::string, std::string>{"production", production_mcp_url()},
                                           std::pair<std::string, std::string>{"staging", staging_mcp_url()}}) {
    if (name != active && same(built_in_url)) return UrlHolder{name, true};
  }
  if (const auto registry = read_environment_registry()) {
    for (const RegistryEntry& entry : *registry) {
      if (entry.name != active && same(entry.mcp_url)) return UrlHolder{entry.name, false};
    }
  }
  // The environment an earlier sign-in to that server made.
  const std::string state = state_dir_or_dot();
  for (const std::string& name : environment_profile_names(state)) {
    if (name == active) continue;
    const auto manifest = environment_manifest_path(state, name);
    if (manifest && same(read_json_string(*manifest, "url"))) return UrlHolder{name, false, true};
  }
  return std::nullopt;
}

std::string cross_environment_refusal(const std::optional<std::string>& active, const std::string& in_use,
                                      const std::string& requested, const std::optional<UrlHolder>& holder,
                                      bool signed_in, LoginFlow flow) {
  std::string label = active.value_or(read_json_string(connection_manifest_path(), "environment"));
  if (label.empty()) label = "selected";
  const std::string hint =
      label == "staging" ? fmt::format("pass --staging ({})", in_use) : fmt::format("pass --server {}", in_use);
  // The way out that works from here: the environment that already uses the
  // URL, or a new one, which a browser login makes once signed out.
  std::string way;
  if (holder) {
    way = fmt::format("It is environment '{0}': run 'quillmesh env use {0}', then 'quillmesh login'", holder->name);
  } else if (!signed_in && flow == LoginFlow::token) {
    way = fmt::format("Run 'quillmesh login --server {}' first: a browser sign-in makes its environment", requested);
  } else {
    way = fmt::format(
        "Run 'quillmesh logout' and then 'quillmesh login --server {}' to sign in to it as a new "
        "environment",
        requested);
  }
  return fmt::format("refusing cross-environment login: environment '{}' uses {}, not {}. {}, or {}.", label, in_use,
                     requested, way, hint);
}

std::expected<LoginTarget, std::string> resolve_requested(const std::string& requested, LoginFlow flow) {
  auto canonical = canonical_mcp_url(requested);
  if (!canonical) return std::unexpected(std::move(canonical).error());
  const auto active = read_active_environment_name();
  std::string in_use = active_environment_url(active);
  if (in_use.empty()) in_use = read_json_string(connection_manifest_path(), "url");
  if (in_use.empty()) return LoginTarget{std::move(*canonical), !active};
  auto canonical_in_use = canonical_mcp_url(in_use);
  if (!canonical_in_use) return std::unexpected(std::move(canonical_in_use).error());
  if (*canonical_in_use == *canonical) return LoginTarget{std::move(*canonical), !active};
  // Signed out, nothing is left to lose in the environment in use: a browser
  // login to a URL that no other environment holds makes its environment, as
  // a first login does. A built-in environment of that URL is the one made.
  const bool signed_in = signed_in_to_environment_in_use();
  const auto holder = environment_holding(*canonical, active);
  if (!signed_in && flow == LoginFlow::browser && (!holder || holder->built_in || holder->signed_in_before)) {
    return LoginTarget{std::move(*canonical), true};
  }
  return std::unexpected(cross_environment_refusal(active, *canonical_in_use, *canonical, holder, signed_in, flow));
}

std::expected<LoginTarget, std::string> canonical_target(const std::string& url, bool no_active) {
  auto canonical = canonical_mcp_url(url);
  if (!canonical) return std::unexpected(std::move(canonical).error());
  return LoginTarget{std::move(*canonical), no_active};
}

bool names_entry(const WorkspaceEntry& entry, std::string_view selector) {
  return entry.id == selector || entry.slug == selector;
}

}  // namespace

std::expected<LoginTarget, std::string> resolve_login_mcp_url(const std::optional<std::string>& requested,
                                                              LoginFlow flow) {
  if (requested && !requested->empty()) return resolve_requested(*requested, flow);

  const auto active = read_active_environment_name();
  const std::string environment_url = active_environment_url(active);
  const std::string connection_url = read_json_string(connection_manifest_path(), "url");
  if (!connection_url.empty() && (!active || connection_url == environment_url)) {
    // A connection URL that is not an MCP URL is passed over here.
    if (auto canonical = canonical_mcp_url(connection_url)) return LoginTarget{std::move(*canonical), !active};
  }
  if (active && !environment_url.empty()) return canonical_target(environment_url, false);
  for (const char* variable : {"QM_MCP_URL", "QUILLMESH_MCP_URL"}) {
    if (const auto url = non_empty_utf8_var(variable)) return canonical_target(*url, !active);
  }
  return LoginTarget{production_mcp_url(), true};
}

std::expected<void, std::string> validate_login_token(std::string_view target, std::string_view token) {
  const auto not_validated = [] { return std::unexpected(std::string(kTokenNotValidated)); };
  const auto not_valid = [] { return std::unexpected(std::string(kTokenNotValid)); };
  spawn_update_check_once();
  auto client = service::ServiceHttpClient::create(kTokenCheckTimeout);
  if (!client) return not_validated();
  const json::Object params{{"supportedVersions", json::Array{std::string(mcp::kModernVersion)}},
                            {"clientCapabilities", json::Object{}}};
  const json::Object request{{"jsonrpc", "2.0"},
                             {"id", "quillmesh-login"},
                             {"method", "server/discover"},
                             {"params", mcp::mcp_request_meta(params)}};
  auto reply = mcp::send_mcp_request(*client, target, token, "", request, mcp::McpEra::modern, std::nullopt);
  if (!reply) return not_validated();
  if (reply->status == 401 || reply->status == 403) return not_valid();
  if (reply->status < 200 || reply->status > 299) return not_validated();
  auto message = mcp::parse_mcp_response(reply->body);
  if (!message) return not_validated();
  if (const auto code = mcp::rpc_error_code(*message); code && (*code == 401 || *code == 403)) return not_valid();
  if (const json::Value* error = message->find("error"); error != nullptr && mcp::json_value_is_truthy(*error)) {
    return not_validated();
  }
  return {};
}

std::string saved_workspace_for_url(std::string_view mcp_url) {
  const auto active = read_active_environment_name();
  if (const std::string profile = profile_manifest_path(active); !profile.empty()) {
    if (read_json_string(profile, "url") == mcp_url) {
      std::string workspace = read_json_string(profile, "workspace");
      if (!workspace.empty()) return workspace;
    }
  }
  const std::string connection = connection_manifest_path();
  if (read_json_string(connection, "url") == mcp_url) return read_json_string(connection, "workspace");
  // A server signed in to before, whose environment is not the active one,
  // keeps its workspace in its own profile.
  const std::string state = state_dir_or_dot();
  if (const auto own = environment_manifest_path(state, custom_environment_name(state, mcp_url))) {
    if (read_json_string(*own, "url") == mcp_url) return read_json_string(*own, "workspace");
  }
  return {};
}

std::expected<LoginWorkspaceChoice, std::string> choose_login_workspace(const std::vector<WorkspaceEntry>& entries,
                                                                        const std::optional<std::string>& requested,
                                                                        std::string_view saved) {
  if (requested) {
    for (const WorkspaceEntry& entry : entries) {
      if (names_entry(entry, *requested)) return LoginWorkspaceChoice{entry.slug, false};
    }
    return std::unexpected(fmt::format(
        "workspace '{}' is not authorized for the current CLI OAuth session; no local configuration changed",
        *requested));
  }
  if (entries.empty()) return LoginWorkspaceChoice{"", true};
  if (entries.size() == 1) return LoginWorkspaceChoice{entries.front().slug, false};
  if (!saved.empty()) {
    for (const WorkspaceEntry& entry : entries) {
      if (names_entry(entry, saved)) return LoginWorkspaceChoice{entry.slug, false};
    }
  }
  return LoginWorkspaceChoice{entries.front().slug, true};
}

}  // namespace qm
