// Withdrawing a rolled-back sign-in's session at the service.
#include "core/login/session_withdrawal.hpp"

#include "core/auth/oauth_session.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/paths.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/service/harness_grants.hpp"

namespace qm {

SessionWithdrawal withdraw_issued_session(std::string_view mcp_url, const json::Object& session,
                                          std::uint32_t timeout_seconds) {
  const std::string family = json_string_member(session, "family_id");
  if (family.empty()) return SessionWithdrawal::revoked;
  const std::string token = json_string_member(session, "access_token");
  const auto revoked = service::revoke_grant_family(mcp_url, token, std::nullopt, timeout_seconds);
  if (revoked || service::grant_family_gone(revoked.error())) return SessionWithdrawal::revoked;
  if (!service::is_valid_family_id(family)) return SessionWithdrawal::lost;
  // The state directory is no surface of the sign-in, so the rollback that
  // follows leaves the marker in place.
  const std::string marker = join_path(state_dir_or_current(), "pending-revoke-" + family + ".json");
  return write_private_json_file(marker, session) ? SessionWithdrawal::owed : SessionWithdrawal::lost;
}

}  // namespace qm
