// Pending grant-family revocations.
#include "core/service/pending_revocations.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/auth/credentials.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/state_files.hpp"

namespace qm::service {

std::vector<RetainedMarker> list_retained_markers(const std::string& dir) {
  std::vector<RetainedMarker> out;
  DirectoryListing listing(dir);
  if (!listing.is_open()) return out;
  while (auto entry = next_pending_revocation_file(listing)) out.push_back(std::move(*entry));
  // Entries arrive in directory order; the sort fixes the order in which families are retried and
  // reported.
  std::stable_sort(out.begin(), out.end(),
                   [](const RetainedMarker& a, const RetainedMarker& b) { return a.family_id < b.family_id; });
  return out;
}

ReconcileReport reconcile_pending_revocations(const std::string& dir, std::uint32_t timeout_seconds) {
  ReconcileReport report;
  // The list is complete before the loop starts, so the unlink below never changes a directory
  // that is still being read.
  for (const RetainedMarker& marker : list_retained_markers(dir)) {
    const std::string url = read_json_string(marker.path, "url");
    std::string code;
    const auto bearer = oauth_session_access_token(marker.path, url, false, std::chrono::seconds(timeout_seconds));
    // Any other credential failure says nothing about the family, so the marker stays for a later
    // pass.
    if (!bearer && bearer.error().kind != CredentialState::invalid_grant) {
      code = std::string(credential_outcome_code(bearer.error().kind));
      // Keeps the reported class from being empty.
      if (code.empty()) code = "signed_out";
    } else {
      // A refresh token the service refuses as an invalid grant belongs to a
      // family that is revoked (or expired) already: nothing is left to do.
      std::expected<void, SessionApiError> revoked;
      // Without a bearer, `revoked` keeps its default, which is success, so the invalid-grant case
      // goes straight to deleting the marker. With one, no family id is passed and the bearer's
      // own family is meant.
      if (bearer) revoked = revoke_grant_family(url, *bearer, std::nullopt, timeout_seconds);
      const bool gone = revoked || grant_family_gone(revoked.error());
      if (gone) {
        // Only a deleted marker counts as revoked. If the unlink fails, the family is reported as
        // pending with "storage", although the service no longer holds it.
        if (::unlink(marker.path.c_str()) == 0) {
          report.revoked.push_back(marker.family_id);
          continue;
        }
        code = "storage";
      } else {
        switch (revoked.error().kind) {
          case SessionApiErrorKind::Unauthorized:
            code = "unauthorized";
            break;
          case SessionApiErrorKind::NotFound:
            // A 404 that grant_family_gone did not accept as proof, such as one without the error
            // envelope.
            code = "unsupported";
            break;
          case SessionApiErrorKind::Transport:
            code = "transport";
            break;
          case SessionApiErrorKind::Api:
            code = "api";
            break;
        }
      }
    }
    report.pending.push_back(marker.family_id);
    report.errors.push_back(ReconcileError{marker.family_id, code});
  }
  return report;
}

}  // namespace qm::service
