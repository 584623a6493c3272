// The doctor's check of the record of the chosen coding tools.
#include <fmt/format.h>

#include "cli/commands/doctor/doctor.hpp"
#include "cli/commands/doctor/doctor_report.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

void doctor_client_choice_check(DoctorReport& report) {
  const std::string path = client_choice_path();
  const ClientChoiceRecord record = read_client_choice_record();
  switch (record.state) {
    case ClientChoiceState::absent:
      report_detail(report, "no choice of coding tools is recorded yet (the tools' own files decide)");
      return;
    case ClientChoiceState::valid: {
      const std::string list = canonical_client_list(record.clients);
      report_ok(report, fmt::format("chosen coding tools: {}", list.empty() ? "none" : list));
      // A chosen tool whose bearer is missing, may have been replaced, is not
      // the grant the service holds live for it, or went with a refused
      // session cannot reach Quillmesh.
      const std::string url = read_json_string(connection_manifest_path(), "url");
      if (url.empty()) return;
      std::vector<std::string> refused;
      for (const ToolCredentialProblem& problem : chosen_tool_credential_problems(url)) {
        const std::string name = harness_display_name(problem.key);
        const std::string repair = "run '" + credential_repair(problem.issue, list) + "'";
        switch (problem.issue) {
          case ToolCredentialIssue::session_refused:
            refused.push_back(problem.key);
            break;
          case ToolCredentialIssue::may_be_replaced:
            report_fail(report,
                        fmt::format("the Quillmesh credential of {} may have been replaced at the service: a "
                                    "quillmesh command asked for a new one and did not record the answer",
                                    name),
                        repair);
            break;
          case ToolCredentialIssue::missing:
          case ToolCredentialIssue::not_live:
            report_fail(report, fmt::format("{} has no working Quillmesh credential", name), repair);
            break;
        }
      }
      if (!refused.empty()) {
        report_fail(report,
                    fmt::format("the service refused the sign-in session, and with it the Quillmesh {} of {}",
                                refused.size() == 1 ? "credential" : "credentials", harness_display_names(refused)),
                    "run '" + credential_repair(ToolCredentialIssue::session_refused, list) + "'");
      }
      return;
    }
    case ClientChoiceState::damaged:
      // A damaged record chooses no tool: the tools set up are no longer kept current.
      report_fail(report, fmt::format("{} cannot be read; no tool's files were changed", path),
                  client_choice_repair_text());
      return;
  }
}

}  // namespace qm::cli
