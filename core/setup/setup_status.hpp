// What `setup status` reports: the session of the active connection as setup
// sees it, each tool's credential against the grant that issued it, and the
// status document with its text form.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/clients/client_files.hpp"
#include "core/login/harness_provisioning.hpp"

namespace qm {

// The active connection's session ("none", "valid" or "expired") and the
// server origin of the manifest URL (empty when it cannot be determined).
struct SetupConnectionState {
  std::string session;
  std::string origin;
  friend bool operator==(const SetupConnectionState&, const SetupConnectionState&) = default;
};

// The session state of the connection manifest: a `token-env:` credential is
// "valid" when its variable is set and not empty; an OAuth session is "valid"
// while more than the access-token margin (60 s) is left, as credential
// resolution judges it. Never fails.
[[nodiscard]] SetupConnectionState setup_connection_state();

// True when the directory of the active OAuth session file holds a pending
// grant-family revocation record.
[[nodiscard]] bool pending_family_revocation_exists();

// {"state", "expiresAt"}: whether the bearer in the tool's MCP entry is the
// one the session's grant for the tool issued. Never fails.
[[nodiscard]] json::Object setup_client_auth_status(const ClientFiles& files);

// The status document: schema, authentication, exposure, migration,
// completion and one row per tool in map order.
[[nodiscard]] json::Object cmd_setup_status();

// What the text form says beyond the document: the service's refusal of
// the session (its reason), why each chosen tool's credential cannot be
// counted on, and the tools' choice their repairs name.
struct SetupStatusFindings {
  std::optional<std::string> session_refused;
  std::map<std::string, ToolCredentialIssue> credential_issues;
  std::string choice;
};
[[nodiscard]] SetupStatusFindings setup_status_findings();

// The text form of a status document with `findings`; missing or mistyped
// fields print empty (texts) or null (the two flags).
[[nodiscard]] std::string setup_status_text(const json::Object& document, const SetupStatusFindings& findings = {});

}  // namespace qm
