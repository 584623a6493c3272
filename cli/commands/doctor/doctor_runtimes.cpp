// The doctor's checks of what agent wakes rely on: the session-capture hooks
// and recorded bindings, and the wake runtime registry with the agent
// programs installed on this machine.
#include "cli/commands/doctor/doctor.hpp"
#include "cli/commands/status/status_payload.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_commands.hpp"
#include "core/agents/runtime_launch.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_hooks.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

// Dry check of the hooks: for each client it plans an installation against the current file and
// reads the answer from the plan, without applying it. No clients at all ends the check before the
// binding count.
void doctor_session_capture_checks(DoctorReport& report) {
  const auto targets = managed_hook_clients();
  if (targets.empty()) {
    report_detail(report, "no wired harness has a session-capture hook runtime");
    return;
  }
  for (const auto& target : targets) {
    const auto read = read_file(target.path);
    // Stays empty when the file is unreadable or has no content, so the planner sees both as no
    // existing text. The view points into `read`, which must outlive the planning call.
    std::optional<std::string_view> text;
    if (read && !read->empty()) {
      text = *read;
    }
    const auto events = wake_hook_events(target.runtime);
    const auto plan = plan_wake_hooks_install(text, wake_hook_command(target.runtime), events);
    // The plan has three outcomes: an error means the content could not be understood, a value
    // means a change is still needed and so the hook is missing, and an empty optional means
    // nothing is left to install.
    if (!plan) {
      report_fail(
          report,
          target.runtime + " hook file cannot be read as configuration: " + plan.error() + " (" + target.path + ")",
          "repair the harness configuration file, then run: quillmesh agent hooks install");
    } else if (*plan) {
      report_fail(report, target.runtime + " session-capture hook missing in " + target.path,
                  "the automatic repair could not write this file; check its permissions, then run: quillmesh agent "
                  "hooks install");
    } else {
      report_ok(report, target.runtime + " session-capture hook installed");
    }
  }
  const auto ledger = load_room_session_ledger(join_path(state_dir_or_dot(), kRoomSessionsFileName));
  report_detail(report,
                std::to_string(ledger.bindings.size()) + " room-to-session binding(s) recorded on this machine");
}

void doctor_wake_runtime_checks(DoctorReport& report) {
  // The same directory list serves the registry check and the search for unregistered runtimes, so
  // both judge programs by one view of the search path.
  const auto dirs = path_directories();
  const std::string state_dir = state_dir_or_dot();
  const auto check = check_runtime_registry(join_path(state_dir, kRuntimeRegistryFileName), dirs);
  // Without a readable registry the per-runtime lines below have nothing to rest on, so one
  // failure is reported and the rest is skipped.
  if (!check) {
    report_fail(report, "the wake runtime registry cannot be read",
                "repair or remove the runtime registry, then configure the wake runtimes again");
    return;
  }
  // These are warnings and leave the failure count alone.
  for (const auto& runtime : unregistered_runtimes(state_dir, dirs)) {
    report_warn(report,
                "runtime '" + clean_display_name(runtime.runtime_label) +
                    "' is installed but has no registry entry; the tray refuses fresh wake launches for it "
                    "until one exists: start the tray, run: " +
                    runtime_enable_command_hint(runtime.runtime_label, runtime_enable_directory(runtime, state_dir)) +
                    ", or join a room from a session on this machine");
  }
  // The order of the branches matters. Disabled comes first, so an entry switched off on purpose
  // is no failure even if its program is gone. Then a launchable entry is fine, and the remaining
  // ones fail either for a named missing program or, when none is named, for the command itself.
  for (const auto& runtime : check->runtimes) {
    const std::string name = "runtime '" + clean_display_name(runtime.runtime_label) + "'";
    if (!runtime.enabled) {
      report_detail(report, name + " disabled");
    } else if (runtime.launchable) {
      report_ok(report, name + " launch program available");
    } else if (runtime.missing_program) {
      report_fail(report, name + " program '" + clean_display_name(*runtime.missing_program) + "' is unavailable",
                  "make the program available at its configured path or on PATH, update the runtime command, or "
                  "disable the runtime entry");
    } else {
      report_fail(report, name + " launch command is invalid",
                  "update the runtime command or disable the runtime entry");
    }
  }
  // Looks at registered entries alone, so this line can follow warnings about installed but
  // unregistered runtimes.
  if (check->runtimes.empty()) {
    report_detail(report, "no registered wake runtimes");
  }
}

}  // namespace qm::cli
