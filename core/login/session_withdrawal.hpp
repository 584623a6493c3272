// The withdrawal of a session that a sign-in obtained and then rolled back:
// the service's grant family of that session (with every harness credential
// issued from it) is revoked, or kept owed in a retained marker that later
// runs retry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/login/harness_provisioning.hpp"

namespace qm {

// How a withdrawal ended.
enum class SessionWithdrawal : std::uint8_t {
  revoked,  // the service confirmed the family gone
  owed,     // a retained marker in the state directory holds the session
  lost,     // neither: the family could not be revoked nor the marker saved
};

// Revokes the grant family of `session` (an `OAuthSession` object signed in
// against `mcp_url`) with its own access token, at most `timeout_seconds`.
// When the service does not confirm it, writes the session privately as
// "pending-revoke-<family id>.json" in the state directory, which `auth
// reconcile` and the next sign-in retry. A session without a family id has
// nothing to withdraw and counts as revoked.
[[nodiscard]] SessionWithdrawal withdraw_issued_session(std::string_view mcp_url, const json::Object& session,
                                                        std::uint32_t timeout_seconds);

// Revokes each harness grant of `issued` (DELETE of the tool's grant with
// the session token it was issued with), at most `timeout_seconds` each. A
// grant the service no longer has counts as withdrawn; once a request gets
// no answer the rest are not tried. The tools whose grant could not be
// withdrawn, in order.
[[nodiscard]] std::vector<std::string> withdraw_issued_grants(const IssuedHarnessGrants& issued,
                                                              std::uint32_t timeout_seconds);

// What a rollback says of `issued` after `withdraw_issued_grants` left
// `kept`: grants still live at the service, and tools whose restored
// credential the run had replaced, with the command that gives them one.
// That command names the whole recorded `choice` (a sign-in's list replaces
// the choice), with the replaced tools in it. Empty when there is nothing to say.
[[nodiscard]] std::vector<std::string> withdrawal_notes(const IssuedHarnessGrants& issued,
                                                        const std::vector<std::string>& kept,
                                                        const std::vector<std::string>& choice);

}  // namespace qm
