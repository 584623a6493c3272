// The job catalogue.
#include "desktop/supervisor/catalogue.hpp"

#include <unistd.h>

#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::supervisor {

// Turns a job kind into the command, deadline and output rule the worker needs. build_cli_command
// joins these argument words with a program: the absolute path from resolve_cli_executable for
// kinds that must print JSON, the bare name for the rest. Each payload text becomes one word of
// its own, with no shell quoting. CliInstall has no words, and neither does a value outside the
// enum.
std::vector<std::string> cli_job_arguments(const CliJob& job) {
  using K = CliJobKind;
  switch (job.kind) {
    case K::SkillsSyncAutoOn:
      return {"skills", "sync", "--auto", "on"};
    case K::SkillsSyncAutoOff:
      return {"skills", "sync", "--auto", "off"};
    case K::UpdateAutoOn:
      return {"update", "auto", "on"};
    case K::UpdateAutoOff:
      return {"update", "auto", "off"};
    case K::SkillsUpdateAll:
      return {"skills", "update"};
    case K::SkillsUpdateOne:
      return {"skills", "update", job.slug};
    case K::SkillsUpdateClients:
      return {"skills", "update", job.slug, "--clients", job.clients};
    case K::SkillsInstall:
      return {"skills", "install", job.slug, "--clients", job.clients};
    case K::SkillsUninstall:
      return {"skills", "uninstall", job.slug, "--clients", job.clients};
    case K::TrayInstall:
      return {"tray", "install"};
    case K::Login:
      // Only the exact text "staging" adds the flag; another environment, or none, gives a plain
      // login.
      if (job.environment && *job.environment == "staging") return {"login", "--staging"};
      return {"login"};
    case K::Logout:
      return {"logout"};
    case K::AuthReconcile:
      return {"auth", "reconcile", "--json"};
    case K::WorkspaceUse:
      return {"workspace", "use", job.name};
    case K::EnvUse:
      return {"env", "use", job.name};
    case K::SetupStatus:
      return {"setup", "status", "--json"};
    case K::SetupPlan:
      return {"setup", "plan", "--clients", job.clients, "--json"};
    case K::SetupApply: {
      std::vector<std::string> args{"setup", "apply", "--clients", job.clients};
      if (job.accept) args.emplace_back("--accept-owner-migration");
      args.emplace_back("--json");
      return args;
    }
    case K::UninstallPlan:
      return {"uninstall", "--app", "--dry-run", "--json"};
    case K::UninstallApply: {
      std::vector<std::string> args{"uninstall", "--app", "--json", "--plan-digest", job.digest};
      if (job.accept) args.emplace_back("--accept-remnants");
      return args;
    }
    case K::CliInstall:
      return {};
  }
  return {};
}

bool job_needs_json(CliJobKind kind) {
  const auto k = static_cast<int>(kind);
  // Relies on the enum's numbers: SetupStatus (15) to UninstallApply (19) are in, EnvUse (14) is
  // out. A kind inserted among them or renumbered changes the answer.
  return k >= 15 && k <= 19;
}

bool job_stops_diagnostics(CliJobKind kind) {
  using K = CliJobKind;
  return kind == K::Login || kind == K::Logout || kind == K::AuthReconcile || kind == K::EnvUse ||
         kind == K::UninstallApply || kind == K::CliInstall;
}

std::chrono::milliseconds job_deadline(CliJobKind kind, std::chrono::milliseconds setup_timeout,
                                       std::chrono::milliseconds job_timeout) {
  using K = CliJobKind;
  // These three kinds only report or plan. SetupApply and UninstallApply carry the plan out and
  // get the job timeout.
  if (kind == K::SetupStatus || kind == K::SetupPlan || kind == K::UninstallPlan) return setup_timeout;
  return job_timeout;
}

std::optional<PreparedCommand> build_cli_command(const CliJob& job) {
  PreparedCommand command;
  command.args = cli_job_arguments(job);
  if (job_needs_json(job.kind)) {
    auto program = resolve_cli_executable();
    // Fails before anything is started, so the caller must handle an absent command for these
    // kinds.
    if (!program) return std::nullopt;
    command.program = *program;
  } else {
    command.program = "quillmesh";
  }
  if (job.kind == CliJobKind::UninstallApply) {
    // Passes the process id of the program calling this function, in decimal, to the uninstall
    // child through its environment.
    command.set_env.emplace_back("QM_UNINSTALL_OWNER_PID", std::to_string(::getpid()));
  }
  return command;
}

}  // namespace qm::tray::supervisor
