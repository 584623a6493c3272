// The retry of the grant revocations still owed (the notes are
// core/service/pending_grant_notes), by `auth reconcile` and by the next
// sign-in or setup run, until the service confirms the grant gone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/service/pending_grant_notes.hpp"

namespace qm {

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
