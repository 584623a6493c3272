// The stored-session check of `login`.
#include "core/login/stored_session.hpp"

#include "core/auth/credentials.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

bool stored_session_accepted(const std::string& path, std::string_view mcp_url) {
  const auto token = oauth_session_access_token(path, mcp_url, true, std::nullopt);
  if (!token) return false;
  // The workspace question is the cheapest call the session is good for,
  // and the one the installation makes next anyway.
  const auto reply = fetch_workspace_info(mcp_url, *token, std::nullopt);
  if (!reply || reply->status != 401) return true;
  // Refreshes lock the state directory, as every other refresh does.
  set_oauth_lock_root_env(resolve_state_dir().value_or("."));
  return refresh_oauth_session(path, false, std::nullopt, *token).has_value();
}

}  // namespace qm
