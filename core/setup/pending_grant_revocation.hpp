// Revocations of deselected tools' grants that did not get through (the
// service hung, was down or refused): one note per tool,
// "pending-harness-revoke-<tool>.json", beside the session file, retried by
// `auth reconcile` and by the next sign-in or setup run until the service
// confirms the grant gone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The tool keys of the notes beside the active session, in byte order.
[[nodiscard]] std::vector<std::string> pending_grant_revocations();

// Notes that the grant of `key` at the service of `mcp_url` (whose bearer
// has the fingerprint `fingerprint`, empty when unknown) is still owed a
// revocation; false when the note could not be written.
[[nodiscard]] bool record_pending_grant_revocation(std::string_view key, std::string_view mcp_url,
                                                   std::string_view fingerprint);

// What one retry pass did, by tool key.
struct GrantRevocationRetry {
  std::vector<std::string> revoked;  // gone now (revoked, or the service had none)
  std::vector<std::string> settled;  // a newer grant of the tool replaced the owed one
  std::vector<std::string> pending;  // still owed, with "<key> (<error word>)"
};

// Retries every note whose service is `mcp_url` with the session's `token`:
// a tool that holds a newer grant in the session record needs none (the
// service replaced the old one when it issued it); any other is revoked.
// A note goes once nothing is owed.
[[nodiscard]] GrantRevocationRetry retry_pending_grant_revocations(std::string_view mcp_url, const std::string& token);

}  // namespace qm
