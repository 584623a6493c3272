// The closed set of command-line jobs the window and the tray-side uninstall
// may ask for: per kind the program, the argument words, the extra
// environment, whether standard output must be one JSON document, and the
// deadline the worker gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/supervisor/process.hpp"

namespace qm::tray::supervisor {

enum class CliJobKind : std::uint8_t {
  SkillsSyncAutoOn = 0,
  SkillsSyncAutoOff = 1,
  UpdateAutoOn = 2,
  UpdateAutoOff = 3,
  SkillsUpdateAll = 4,
  SkillsUpdateOne = 5,
  SkillsUpdateClients = 6,
  SkillsInstall = 7,
  SkillsUninstall = 8,
  TrayInstall = 9,
  Login = 10,
  Logout = 11,
  AuthReconcile = 12,
  WorkspaceUse = 13,
  EnvUse = 14,
  SetupStatus = 15,
  SetupPlan = 16,
  SetupApply = 17,
  UninstallPlan = 18,
  UninstallApply = 19,
  CliInstall = 20,
};

// One job: its kind and the payload texts that kind uses (each becomes
// exactly one argument word; the requester has validated them).
struct CliJob {
  CliJobKind kind = CliJobKind::SkillsSyncAutoOn;
  std::string slug;
  std::string clients;
  // Workspace name (13) or environment name (14, 20).
  std::string name;
  // Environment of a login (10).
  std::optional<std::string> environment;
  // Uninstall plan digest (19).
  std::string digest;
  // Accept owner migration (17) or remnants (19).
  bool accept = false;
};

// The argument words after the program.
[[nodiscard]] std::vector<std::string> cli_job_arguments(const CliJob& job);

// Whether standard output must be one JSON document (kinds 15 to 19).
[[nodiscard]] bool job_needs_json(CliJobKind kind);

// Whether the diagnostics session ends before the job starts.
[[nodiscard]] bool job_stops_diagnostics(CliJobKind kind);

// The worker's deadline: the setup timeout for 15, 16 and 18, else the job timeout.
[[nodiscard]] std::chrono::milliseconds job_deadline(CliJobKind kind, std::chrono::milliseconds setup_timeout,
                                                     std::chrono::milliseconds job_timeout);

// The command for a job: kinds 15 to 19 run the resolved absolute program
// (nothing when none resolves), every other kind the bare name on the child's PATH.
[[nodiscard]] std::optional<PreparedCommand> build_cli_command(const CliJob& job);

}  // namespace qm::tray::supervisor
