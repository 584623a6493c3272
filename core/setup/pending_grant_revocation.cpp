// Retries of owed revocations of deselected tools' grants.
#include "core/setup/pending_grant_revocation.hpp"

#include <unistd.h>

#include "core/auth/oauth_session.hpp"
#include "core/service/harness_grants.hpp"
#include "core/setup/credential_transaction.hpp"

namespace qm {

// Sorts each owed note into settled, revoked or pending. The session's grant record is read once,
// before the loop; if that read fails it counts as empty, so no key settles and the service is
// asked instead. A note without a string "mcp_url" is retried against the current service, not
// skipped.
GrantRevocationRetry retry_pending_grant_revocations(std::string_view mcp_url, const std::string& token) {
  GrantRevocationRetry out;
  const std::vector<std::string> keys = pending_grant_revocations();
  if (keys.empty()) return out;
  const service::HarnessGrantSet grants =
      service::read_harness_grants(oauth_session_path()).value_or(service::HarnessGrantSet{});
  for (const std::string& key : keys) {
    const std::string path = pending_grant_revocation_path(key);
    const auto note = read_json_object(path);
    const json::Value* url = note ? note->find("mcp_url") : nullptr;
    // A note of another service waits for a session of that service.
    if (url != nullptr && url->is_string() && url->as_string() != mcp_url) continue;
    // Must come before the request: the revocation goes by tool key, so it would withdraw the
    // newer grant.
    if (grants.grants.contains(key)) {
      out.settled.push_back(key);
    } else if (auto revoked = revoke_harness_grant(mcp_url, token, key); revoked) {
      out.revoked.push_back(key);
    } else {
      out.pending.push_back(key + " (" + revoked.error() + ")");
      continue;
    }
    (void)::unlink(path.c_str());
  }
  return out;
}

}  // namespace qm
