// Withdrawing a rolled-back sign-in's session at the service.
#include "core/login/session_withdrawal.hpp"

#include <fmt/format.h>

#include "core/auth/oauth_session.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/service/harness_grants.hpp"

namespace qm {

// Takes back at the service what a rolled-back sign-in obtained there. One path revokes a
// session's whole grant family and falls back to a marker file for a later retry; the other
// deletes the grants of single tools and returns the keys it could not withdraw. withdrawal_notes
// turns those keys, and the tools whose earlier credential was replaced, into sentences for the
// user, so it needs the result of the deletions.
SessionWithdrawal withdraw_issued_session(std::string_view mcp_url, const json::Object& session,
                                          std::uint32_t timeout_seconds) {
  const std::string family = json_string_member(session, "family_id");
  if (family.empty()) return SessionWithdrawal::revoked;
  const std::string token = json_string_member(session, "access_token");
  const auto revoked = service::revoke_grant_family(mcp_url, token, std::nullopt, timeout_seconds);
  if (revoked || service::grant_family_gone(revoked.error())) return SessionWithdrawal::revoked;
  // The id becomes part of a file name below, so one that fails this check gets no marker and the
  // family counts as lost.
  if (!service::is_valid_family_id(family)) return SessionWithdrawal::lost;
  // The state directory is no surface of the sign-in, so the rollback that
  // follows leaves the marker in place.
  const std::string marker = join_path(state_dir_or_current(), "pending-revoke-" + family + ".json");
  return write_private_json_file(marker, session) ? SessionWithdrawal::owed : SessionWithdrawal::lost;
}

std::vector<std::string> withdraw_issued_grants(const IssuedHarnessGrants& issued, std::uint32_t timeout_seconds) {
  std::vector<std::string> kept;
  bool answering = true;
  for (const std::string& key : issued.keys) {
    // An unknown key never reaches the request path, and it is not reported as kept either.
    if (!service::is_known_harness(key)) continue;
    // A service that did not answer one is not waited for again.
    if (!answering) {
      kept.push_back(key);
      continue;
    }
    auto response = service::perform_session_api_request(issued.mcp_url, issued.session_token, "DELETE",
                                                         fmt::format("/api/session/harness-grants/{}", key),
                                                         std::nullopt, timeout_seconds);
    if (response && response->status >= 200 && response->status < 300) continue;
    // 404: the service holds no grant for the tool any more.
    if (response && response->status == 404) continue;
    // Only a missing response stops further requests. If claude gets a 500 and codex no answer,
    // grok is not tried, and all three end up in the kept list.
    answering = response.has_value();
    kept.push_back(key);
  }
  return kept;
}

std::vector<std::string> withdrawal_notes(const IssuedHarnessGrants& issued, const std::vector<std::string>& kept,
                                          const std::vector<std::string>& choice) {
  std::vector<std::string> notes;
  if (!kept.empty()) {
    notes.push_back(fmt::format(
        "the credentials just issued for {} could not be withdrawn at the service; no file holds them, and they "
        "end when the session is signed out ('quillmesh logout')",
        canonical_client_list(std::span<const std::string>(kept))));
  }
  // Independent of the kept list: withdrawing a new grant does not revive the credential it
  // replaced.
  if (!issued.replaced.empty()) {
    const std::string list = canonical_client_list(std::span<const std::string>(issued.replaced));
    // With a choice of claude and codex replaced, the command names both; naming codex alone would
    // drop claude from the choice.
    std::vector<std::string> whole = choice;
    whole.insert(whole.end(), issued.replaced.begin(), issued.replaced.end());
    notes.push_back(
        fmt::format("the earlier credentials of {} were already replaced at the service; run 'quillmesh login "
                    "--install-clients {}' to give those tools new ones",
                    list, canonical_client_list(std::span<const std::string>(whole))));
  }
  return notes;
}

}  // namespace qm
