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
      // A chosen tool whose bearer is missing, or is not the grant the
      // service holds live for it, cannot reach Quillmesh.
      const std::string url = read_json_string(connection_manifest_path(), "url");
      if (url.empty()) return;
      for (const std::string& key : tools_without_working_credential(url)) {
        report_fail(report, fmt::format("{} has no working Quillmesh credential", harness_display_name(key)),
                    fmt::format("run 'quillmesh setup apply --clients {}'", list));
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
