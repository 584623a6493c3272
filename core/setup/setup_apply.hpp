// The parts of `setup apply` that are not the transaction: the message for
// tools that are not installed, the PATH profile entry of the owner record,
// the setup record's rewrite rule, and the success document and report.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/setup/setup_plan.hpp"
#include "core/setup/setup_record.hpp"

namespace qm {

// "{name} is not installed on this machine; install {name}, then run setup
// plan again" for one tool; for several "A, B and C are not installed on this
// machine; install them, then run setup plan again". Display names.
[[nodiscard]] std::string missing_tools_message(std::span<const std::string> keys);

// The keys of `keys` (client keys) whose tool is not installed
// (`tool_installed`): what `setup apply` refuses with `missing_tools_message`.
// A tool whose configuration does not parse is left to the plan's conflict.
[[nodiscard]] std::vector<std::string> listed_tools_not_installed(std::span<const std::string> keys);

// The refusal of an empty tool list given to the option `flag`.
[[nodiscard]] std::string empty_tool_list_message(std::string_view flag);

// How recording the PATH profile in the owner record ended.
enum class PathProfileOutcome : std::uint8_t {
  skipped,        // nothing to record, or the record on disk is not the planned one
  recorded,       // the profile was appended
  write_failed,   // the owner record could not be written; see the message
  record_changed  // the file changed between the check and the write
};

struct PathProfileResult {
  PathProfileOutcome outcome = PathProfileOutcome::skipped;
  std::string message;  // for `write_failed`: the owner record's error text
};

// Appends the shell profile that the plan's file edits write (the PATH block)
// to `path_profiles` of the planned owner record, when `installation.json` in
// the state directory still equals it.
[[nodiscard]] PathProfileResult record_path_profile(const SetupPlan& plan);

// Writes `record` unless the stored record is readable and has the same
// `clients` and `completed_without_tools`; the write error text otherwise.
[[nodiscard]] std::expected<void, std::string> write_setup_record_if_changed(const SetupRecord& record);

// Everything the success outputs show.
struct SetupApplySummary {
  std::vector<std::string> clients;  // the plan's clients
  std::string plan_id;
  std::vector<PlanChange> actions;  // the final plan's actions, in plan order
  std::vector<std::string> warnings;
  std::map<std::string, std::string> credential_outcomes;
  bool migration_performed = false;
  std::optional<std::string> previous_installation_removal;
  std::string completed_at;
  std::string mcp_url;
  // Chosen tools without a credential that can be counted on: the setup
  // did not finish for them.
  std::vector<std::string> credential_missing;
  // The service's last answer refused the sign-in session.
  bool session_refused = false;
};

// Records what the service answered the run's grant requests about the
// session: refused when one was refused as unauthorized, accepted when one
// issued a grant. Whether the session stands refused after it.
[[nodiscard]] bool record_session_answer_of(const SetupApplySummary& summary);

// The tools of `clients` whose `quill-mesh` entry for `mcp_url` holds no
// credential, or one that cannot be counted on: a bearer whose grant
// request got no recorded answer, or, while the service's last answer
// refused the session, any bearer. In canonical order.
[[nodiscard]] std::vector<std::string> tools_without_credential(std::span<const std::string> clients,
                                                                std::string_view mcp_url);

// The `--json` success document; every tool of the client map gets one result.
[[nodiscard]] json::Object setup_apply_document(const SetupApplySummary& summary);

// The text report.
[[nodiscard]] std::string setup_apply_text(const SetupApplySummary& summary);

}  // namespace qm
