// `doctor [--report]`: one read-only pass over the installation that reports,
// line by line, what is in order, what needs attention and how to repair it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/commands/doctor/doctor_report.hpp"
#include "cli/output.hpp"
#include "core/clients/client_files.hpp"

namespace qm::cli {

// The checks of the doctor, each writing its section's lines.
void doctor_version_check(DoctorReport& report);
// Without `registry_reachable` the skill registry is not asked (its hashes
// are unknown).
void doctor_skill_checks(DoctorReport& report, const std::vector<std::string>& clients, bool refresh_forbidden,
                         bool registry_reachable = true);
void doctor_automatic_update_checks(DoctorReport& report, std::string_view status_json,
                                    std::optional<std::uint64_t> now_epoch);
void doctor_state_dir_checks(DoctorReport& report);
void doctor_recovery_snapshots(DoctorReport& report, const std::string& state_dir);
// `now` (seconds since the epoch) judges the session's expiry; the clock when absent.
void doctor_environment_drift_checks(DoctorReport& report, std::optional<std::int64_t> now = std::nullopt);
void doctor_workspace_drift_checks(DoctorReport& report, const std::vector<std::string>& clients,
                                   bool refresh_forbidden);
// What the service answered the doctor's one question: whether it accepts
// the session and answers the MCP discovery.
struct DoctorServiceAnswer {
  // Something was asked: a URL and a credential to ask with.
  bool asked = false;
  // It answered, or there was nothing to ask (no URL, signed out).
  bool answered = true;
  // When it did not: the FAIL line and its remediation.
  std::string failure;
  std::string remediation;
  // It refused the session: the outcome code.
  std::optional<std::string> refused;
};

// Asks the service, within its deadline, and records what it answered about
// the session for the lines that show the session and the tools' credentials.
[[nodiscard]] DoctorServiceAnswer ask_doctor_service(bool refresh_forbidden);

// The answer's lines; true when the service answered (or there was nothing
// to ask), false after a FAIL line, and the later checks that would ask the
// same service are skipped.
[[nodiscard]] bool doctor_service_lines(DoctorReport& report, const DoctorServiceAnswer& answer);

// `ask_doctor_service`, then its lines.
[[nodiscard]] bool doctor_service_check(DoctorReport& report, bool refresh_forbidden);
void doctor_client_configuration_checks(DoctorReport& report, const std::vector<std::string>& clients);
// The record of the chosen coding tools: FAIL when it cannot be read.
void doctor_client_choice_check(DoctorReport& report);
void doctor_session_capture_checks(DoctorReport& report);
void doctor_wake_runtime_checks(DoctorReport& report);
// `status_json` is the standard output of `update status --json`, absent when
// there is none to read.
void doctor_desktop_update_checks(DoctorReport& report, const std::optional<std::string>& status_json);

// The longest the service check may wait for a session refresh.
inline constexpr std::chrono::milliseconds kDoctorServiceDeadline{10'000};

// The longest a tool's probe may run; past it the probe found nothing.
inline constexpr std::chrono::milliseconds kDoctorProbeDeadline{10'000};

// One coding tool's section: program, skill, guidance block, MCP entry,
// harness credential, bearer exposure, Codex tables, hand-made integrations.
// Reads files and runs the tool's own read-only probes, each for at most
// `probe_deadline`; changes nothing.
void collect_client_mcp_status(DoctorReport& report, const ClientFiles& client,
                               std::chrono::milliseconds probe_deadline = kDoctorProbeDeadline);

// How the doctor's lines name a tool.
[[nodiscard]] std::string_view doctor_client_display_name(std::string_view key);

// The standard output of `update status --json` run in-process; absent while
// no desktop-application update status is available to this program.
[[nodiscard]] std::optional<std::string> desktop_update_status_json();

// Every section in order and the summary line, not yet redacted.
[[nodiscard]] DoctorReport doctor_diagnostics(const std::vector<std::string>& clients, bool refresh_forbidden);

// Every section in order and the summary line; the text is redacted and the
// exit code is 1 when a check failed.
[[nodiscard]] CommandOutput cmd_doctor(const std::vector<std::string>& clients, bool refresh_forbidden);

// The whole command line after `doctor`: option errors (2), the report, or
// the pasteable block of `--report` (always 0).
[[nodiscard]] CommandOutput run_doctor(const std::vector<std::string_view>& args, bool refresh_forbidden);

// The `doctor` rows.
[[nodiscard]] std::optional<CommandOutput> handle_doctor(const CommandCall& call);

}  // namespace qm::cli
