// What a login leaves on disk: the environment's OAuth session, its profile
// manifest, the connection manifest and the active pointer, written in that
// order; also the session that an environment switch obtains, and the
// canonical MCP URL of a server.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qm {

// Success, or one of the store's error texts.
using StoreResult = std::expected<void, std::string>;

// The inputs of the general store.
struct LoginStoreRequest {
  std::string state_dir;
  std::optional<std::string> environment;  // without one, named after the target URL
  std::string production_url;
  std::string staging_url;
  std::string target_url;
  std::optional<json::Object> session;
  std::optional<std::string> token_variable;
  std::optional<std::string> workspace;
  bool lock_held = false;
};

// The general store: session (under the session lock unless `lock_held`),
// connection manifest, profile manifest, then the active pointer.
[[nodiscard]] StoreResult store_login_session(const LoginStoreRequest& request);

// After a browser sign-in: only the session when nothing else changes,
// otherwise the general store for the active environment.
[[nodiscard]] StoreResult store_browser_login(std::string_view target_url, const json::Object& session,
                                              std::string_view workspace_slug, bool lock_held);

// Names and records the environment of `target_url` before a first browser login.
[[nodiscard]] StoreResult store_login_environment(std::string_view target_url, std::string_view workspace_slug);

// A token-environment login: the manifests name `variable`; no session.
[[nodiscard]] StoreResult store_token_login(std::string_view target_url, std::string_view variable);

// Writes `session` as environment `name`'s session; the caller holds the lock.
[[nodiscard]] StoreResult store_environment_oauth_session(const std::string& state_dir, std::string_view name,
                                                          const json::Object& session);

// The origin of `url` followed by "/mcp", or "invalid Quillmesh MCP URL: <url>".
[[nodiscard]] std::expected<std::string, std::string> canonical_mcp_url(std::string_view url);

// Whether the manifest at `manifest_path` and the connection manifest both
// have `selector` as their `workspace`.
[[nodiscard]] bool workspace_selector_unchanged(const std::string& manifest_path, std::string_view selector);

// Copies into `manifest` every member of the file whose name begins with
// "skill_", except `skill_version`; a copied member replaces one in place.
void carry_skill_members(const std::string& manifest_path, json::Object& manifest);

// Adds the bearers whose grants `session` (a session record) records to the
// record of the bearers Quillmesh issued, before the session is replaced or
// ended: a tool's file may hold them still.
[[nodiscard]] IoResult<void> record_session_grants(const json::Object& session);

}  // namespace qm
