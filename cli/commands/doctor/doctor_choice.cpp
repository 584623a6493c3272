// The doctor's check of the record of the chosen coding tools.
#include <fmt/format.h>

#include "cli/commands/doctor/doctor.hpp"
#include "cli/commands/doctor/doctor_report.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"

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
