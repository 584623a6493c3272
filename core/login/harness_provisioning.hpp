// Per-tool credentials after a browser sign-in: a child grant of the session
// for every connected coding tool, written into its MCP entry with the
// workspace header, checked live, recorded in the session file; the family of
// the session that the sign-in replaced is revoked (or left as a marker).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm {

// The grant family of the session a sign-in replaced.
struct PreviousGrantFamily {
  std::string family_id;
  std::string session_path;
  json::Object session;
};

// What provisioning reports: `status` lines for standard output and
// `problems` (whole sentences) shown as warnings.
struct HarnessProvisioningReport {
  std::vector<std::string> status;
  std::vector<std::string> problems;
  // The chosen tools this run left without a working credential, and the
  // command that gives them one; empty when every tool has one.
  std::vector<std::string> without_credential;
  std::string repair;
};

// The chosen tools (the connection manifest's) with an entry for `mcp_url`
// whose bearer is missing, or is not the harness credential the session
// record names as live for it (the service retired or withdrew the one it
// holds). Empty without a recorded grant family.
[[nodiscard]] std::vector<std::string> tools_without_working_credential(std::string_view mcp_url);

// The last line of a run that left `report.without_credential` tools
// without a working credential; empty when it left none.
[[nodiscard]] std::string missing_credential_line(const HarnessProvisioningReport& report);

// The grants one provisioning run issued, kept so that a rollback of the
// change it belongs to can withdraw them: the service origin, the session
// token they were issued with, and the tools, in the order issued.
struct IssuedHarnessGrants {
  std::string mcp_url;
  std::string session_token;
  std::vector<std::string> keys;
  // The tools of `keys` whose entry held a credential before: the new grant
  // replaced it at the service, so a rollback restores a dead one.
  std::vector<std::string> replaced;
};

// Which tools a run provisions, and where it notes what it issued.
struct ProvisioningScope {
  // Only the connected tools whose entry holds no credential.
  bool only_missing = false;
  // Filled as each grant is issued; none keeps no note.
  std::shared_ptr<IssuedHarnessGrants> issued;
};

// The name a status line uses for the client `key` ("Claude Code", ...).
[[nodiscard]] std::string harness_display_name(std::string_view key);

// Provisions every connected tool of the connection manifest against
// `mcp_url` with the session's `access_token`, saves `workspace` as the
// selector, and retires `previous` when it is another family. Never fails:
// every failure is a problem of the report. The caller holds the session lock.
[[nodiscard]] HarnessProvisioningReport provision_harness_credentials(
    std::string_view mcp_url, std::string_view access_token, const std::optional<std::string>& workspace,
    const std::optional<PreviousGrantFamily>& previous, const ProvisioningScope& scope = {});

// Revokes `previous`, the family of the session a sign-in replaced, with the
// new session's `access_token`, unless it is the new `session_family`. A
// family the service no longer knows counts as revoked. When the service does
// not confirm it, the replaced session is kept as a retry marker beside its
// file. The problem to report, or nothing.
[[nodiscard]] std::optional<std::string> retire_previous_grant_family(std::string_view mcp_url,
                                                                      std::string_view access_token,
                                                                      std::string_view session_family,
                                                                      const PreviousGrantFamily& previous);

// The problem reported for a revocation still owed with `outcome` (an
// outcome code such as "transport"); it names no family id.
[[nodiscard]] std::string pending_revocation_problem(std::string_view outcome);

// Provisioning for a session that is still valid (no new sign-in): retries
// the pending revocations beside it, then provisions under the session lock.
// Empty when the session has no grant family or no usable token; with
// `refresh_forbidden` an access token that is due is not refreshed.
[[nodiscard]] HarnessProvisioningReport provision_for_existing_session(std::string_view mcp_url,
                                                                       bool refresh_forbidden = false,
                                                                       const ProvisioningScope& scope = {});

}  // namespace qm
