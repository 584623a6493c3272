// The notes of grant revocations still owed (the service hung, was down or
// refused): one note per tool, "pending-harness-revoke-<tool>.json", beside
// the session file, retried by `auth reconcile` and by the next sign-in or
// setup run until the service confirms the grant gone.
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

// The path of the note of `key`.
[[nodiscard]] std::string pending_grant_revocation_path(std::string_view key);

}  // namespace qm
