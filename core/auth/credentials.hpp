// Which bearer credential a command uses: the token variable that the
// manifest names, else the OAuth session of the environment in use (bound to
// its MCP URL and issuer, refreshed within 60 s of expiry when allowed), else,
// in the legacy layout only, QUILLMESH_TOKEN.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/oauth_session.hpp"
#include "core/base/json.hpp"

namespace qm {

// A bearer token, or why there is none.
using CredentialResult = std::expected<std::string, SessionCredentialState>;

// The access token of the session at `path` when it belongs to
// `expected_url`, refreshed first when it is due and allowed; `budget` bounds
// the refresh.
[[nodiscard]] CredentialResult oauth_session_access_token(const std::string& path, std::string_view expected_url,
                                                          bool refresh_forbidden,
                                                          std::optional<std::chrono::milliseconds> budget);

// The credential of the connection that the state directory describes.
[[nodiscard]] CredentialResult resolve_session_credential(bool refresh_forbidden,
                                                          std::optional<std::chrono::milliseconds> budget);

// After the service answered 401 for `refused_token`: when that token is the
// access token of the session that credential resolution reads, refreshes
// that session once under its lock and returns the new token (or why there
// is none); a token another process put there meanwhile is taken instead.
// Nothing when the refused token did not come from the session (a token
// variable), so the caller keeps the service's refusal.
[[nodiscard]] std::optional<CredentialResult> refresh_refused_credential(std::string_view refused_token,
                                                                         bool refresh_forbidden);

// What a manifest's token variable gives.
struct TokenEnvCredential {
  // The token, when the variable is set to a usable value.
  std::optional<std::string> token;
  // Otherwise the token-variable state.
  std::optional<SessionCredentialState> state;
};

// Nothing when the manifest at `manifest_path` names no token variable
// (`auth` without the "token-env:" prefix); else the token or its state.
[[nodiscard]] std::optional<TokenEnvCredential> token_env_credential(const std::string& manifest_path);

// The legacy session `object` when its `url` equals `mcp_url` and its issuer
// (when it has one) equals `issuer`; nothing otherwise.
[[nodiscard]] std::optional<json::Object> adoptable_legacy_session(const std::optional<json::Object>& object,
                                                                   std::string_view mcp_url, std::string_view issuer);

}  // namespace qm
