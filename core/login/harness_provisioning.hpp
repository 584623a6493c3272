// Per-tool credentials after a browser sign-in: a child grant of the session
// for every connected coding tool, written into its MCP entry with the
// workspace header, checked live, recorded in the session file; the family of
// the session that the sign-in replaced is revoked (or left as a marker).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/client_files.hpp"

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

// Why a chosen tool cannot be counted on to reach Quillmesh.
enum class ToolCredentialIssue : std::uint8_t {
  // Its entry holds no bearer.
  missing,
  // Its bearer is one Quillmesh issued, but not the harness credential the
  // session records as live for it (the service retired or withdrew it).
  not_live,
  // A grant request for it got no recorded answer (the command was killed,
  // or the answer was lost): the service may have retired the bearer it holds.
  may_be_replaced,
  // The service refused the sign-in session the tool's grant belongs to.
  session_refused,
};

struct ToolCredentialProblem {
  std::string key;
  ToolCredentialIssue issue = ToolCredentialIssue::missing;
  friend bool operator==(const ToolCredentialProblem&, const ToolCredentialProblem&) = default;
};

// The chosen tools (the connection manifest's) with a `quill-mesh` entry of
// Quillmesh's for `mcp_url` that cannot be counted on, in map order, each
// with its one issue: all of them `session_refused` while the service's last
// answer refused the session; else `missing` without a bearer,
// `may_be_replaced` for a bearer whose grant request has no recorded answer,
// `not_live` for a bearer Quillmesh issued that the session does not record
// as the tool's grant (one a later grant replaced). An entry whose bearer
// nothing records is the user's own and is not named. Empty without a
// recorded grant family.
[[nodiscard]] std::vector<ToolCredentialProblem> chosen_tool_credential_problems(std::string_view mcp_url);

// The keys of `chosen_tool_credential_problems`.
[[nodiscard]] std::vector<std::string> tools_without_working_credential(std::string_view mcp_url);

// Whether the bearer that `client`'s entries for `mcp_url` hold is the one
// whose grant request got no recorded answer: the service may have retired it.
[[nodiscard]] bool bearer_may_be_replaced(const ClientFiles& client, std::string_view mcp_url);

// "Claude Code", "Claude Code and Codex", "Claude Code, Codex and Grok".
[[nodiscard]] std::string harness_display_names(const std::vector<std::string>& keys);

// The command that gives a tool with `issue` a working credential again,
// with the tools' choice `choice` ("claude,codex"): `setup apply` for a
// bearer missing or perhaps replaced, a sign-in that gives every chosen tool
// a new one for a bearer the session does not record, and a new sign-in for
// a refused session.
[[nodiscard]] std::string credential_repair(ToolCredentialIssue issue, std::string_view choice);

// The warning lines for `problems` (whole sentences without a prefix), each
// with its repair for the tools' choice `choice`.
[[nodiscard]] std::vector<std::string> credential_problem_lines(const std::vector<ToolCredentialProblem>& problems,
                                                                std::string_view choice);

// The line a command a user runs (`command` is its words) adds after a
// grant request whose answer was never recorded: which tools' bearers may
// have been replaced, and the command that gives them new ones. Nothing for
// the reports that name them in their own lines (`status`, `doctor`, `setup
// status`) and for the commands that coding tools and the tray run.
[[nodiscard]] std::optional<std::string> unrecorded_grant_notice(std::string_view command);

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
