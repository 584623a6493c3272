// The state reports a skills run sends to the registry
// (`POST /api/skills/<slug>/state`): the machine identity attached to every
// report, the three body forms, and the request itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::skills {

// The machine id and label a report carries.
struct ReportIdentity {
  std::string machine_id;
  std::string machine_label;
};

// The machine id: QM_MACHINE_ID when it is a machine id as set, else the
// stored one, else (in a dry run) 32 zeros, else a newly stored one; nothing
// when none can be had.
[[nodiscard]] std::optional<std::string> skill_machine_identity(bool dry_run);

// The machine id and label, only when the id is not empty and the label is not.
[[nodiscard]] std::optional<ReportIdentity> skill_report_identity(bool dry_run);

// `message` with tabs, line breaks, double quotes and backslashes made spaces,
// cut after 500 characters; an empty message reads "install failed (no
// diagnostic captured)".
[[nodiscard]] std::string sanitize_failure_reason(std::string_view message);

// The body of an "installing" or "available" report: compact JSON and "\n".
[[nodiscard]] std::string plain_state_body(std::string_view client, std::string_view state,
                                           const ReportIdentity& identity);
// The body of a "failed" report; `reason` is already sanitised.
[[nodiscard]] std::string failed_state_body(std::string_view client, std::string_view reason,
                                            const ReportIdentity& identity);
// The body of an "installed" report; empty file paths are left out.
[[nodiscard]] std::string installed_state_body(std::string_view client, std::string_view version,
                                               std::string_view content_hash, std::string_view root,
                                               const std::vector<std::string>& files, const ReportIdentity& identity);

// Sends `body` for `state` of `slug`/`client` with `bearer`; nothing when the
// registry took it, else the warning text (without the "  warn " prefix).
[[nodiscard]] std::optional<std::string> post_skill_state(std::string_view slug, std::string_view client,
                                                          std::string_view state, const std::string& body,
                                                          std::string_view bearer);

}  // namespace qm::skills
