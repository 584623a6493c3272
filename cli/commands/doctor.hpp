// `doctor [--report]`: one read-only pass over the installation that reports,
// line by line, what is in order, what needs attention and how to repair it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/commands/doctor_report.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The checks of the doctor, each writing its section's lines.
void doctor_version_check(DoctorReport& report);
void doctor_skill_checks(DoctorReport& report, const std::vector<std::string>& clients, bool refresh_forbidden);
void doctor_automatic_update_checks(DoctorReport& report, std::string_view status_json,
                                    std::optional<std::uint64_t> now_epoch);
void doctor_state_dir_checks(DoctorReport& report);
void doctor_recovery_snapshots(DoctorReport& report, const std::string& state_dir);

// Every section in order and the summary line; the text is redacted and the
// exit code is 1 when a check failed.
[[nodiscard]] CommandOutput cmd_doctor(const std::vector<std::string>& clients, bool refresh_forbidden);

// The whole command line after `doctor`: option errors (2), the report, or
// the pasteable block of `--report` (always 0).
[[nodiscard]] CommandOutput run_doctor(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The `doctor` rows.
[[nodiscard]] std::optional<CommandOutput> handle_doctor(const CommandCall& call);

}  // namespace qm::cli
