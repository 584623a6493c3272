// The notes of grants beside the session file, one per tool:
// - "pending-harness-revoke-<tool>.json": a revocation still owed (the
//   service hung, was down or refused), retried by `auth reconcile` and by
//   the next sign-in or setup run until the service confirms the grant gone;
// - "pending-harness-grant-<tool>.json": a grant request sent whose answer
//   is not recorded yet. The service replaces a tool's grant when it issues
//   a new one, so until the answer is in the session file the tool's bearer
//   may be one the service no longer accepts. The note is written before the
//   request goes out and removed once its answer is recorded; one left by a
//   process that ended names a tool whose bearer may have been replaced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The tool keys of the revocation notes beside the active session, in byte order.
[[nodiscard]] std::vector<std::string> pending_grant_revocations();

// Notes that the grant of `key` at the service of `mcp_url` (whose bearer
// has the fingerprint `fingerprint`, empty when unknown) is still owed a
// revocation; false when the note could not be written.
[[nodiscard]] bool record_pending_grant_revocation(std::string_view key, std::string_view mcp_url,
                                                   std::string_view fingerprint);

// The path of the revocation note of `key`.
[[nodiscard]] std::string pending_grant_revocation_path(std::string_view key);

// Notes, durably, that this process is about to ask the service of
// `mcp_url` for a grant for `key` in the session family `family_id`, while
// the session records the grant whose bearer has the fingerprint
// `recorded_fingerprint` for the tool (empty when it records none); false
// when the note could not be written.
[[nodiscard]] bool record_grant_request(std::string_view key, std::string_view mcp_url, std::string_view family_id,
                                        std::string_view recorded_fingerprint);

// Removes the grant-request note of `key`: the answer is recorded, or the
// service answered without issuing a grant, or the request was not sent.
void clear_grant_request(std::string_view key);

// The tools, in byte order, whose grant request has no recorded answer:
// notes left by processes that have ended, for the active session's grant
// family, while the session still records for the tool the grant it
// recorded when the request went out (or none). Reads only.
[[nodiscard]] std::vector<std::string> unrecorded_grant_requests();

}  // namespace qm
