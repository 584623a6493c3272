/*
 * Holds the fixed table of native commands and looks rows up by name. The table is built on first
 * use and never changes, so the lookup index can keep plain pointers into it. The dispatcher finds
 * a row here, checks the call's arguments in the order the row lists them and uses the row's last
 * member to choose the thread.
 */
#include "desktop/common/command_table.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace qm::tray {

namespace {

using enum ArgType;

// Each call returns the same vector. Spans and row pointers handed out stay valid because it is
// const and never grows.
const std::vector<CommandRow>& rows() {
  // A row is the name, the arguments and where the body runs. A third member of true marks an
  // argument optional; left out, it is required. In tray_renderer_write only "op" must be given,
  // and the other four may be absent or null. The order of arguments matters for errors, since the
  // first one that fails is the one reported. A row marked main runs inside the invoke handler and
  // holds up the main thread until its body returns.
  static const std::vector<CommandRow> table{
      {"tray_notify", {{"title", text}, {"body", text}, {"category", text}}, Runs::task},
      {"tray_copy_text", {{"text", text}}, Runs::task},
      {"tray_wake_limits", {}, Runs::task},
      {"tray_app_identity", {}, Runs::main},
      {"tray_check_skills", {{"attended", boolean}}, Runs::task},
      {"tray_approve_wake", {{"workspaceId", text}, {"roomId", text}, {"targetRuntime", text}}, Runs::task},
      {"tray_open_web_app", {}, Runs::task},
      {"tray_renderer_read", {{"kind", text}, {"attended", boolean}}, Runs::task},
      {"tray_renderer_ready", {}, Runs::task},
      {"tray_renderer_write",
       {{"op", text},
        {"slug", text, true},
        {"name", text, true},
        {"clients", text, true},
        {"migration", boolean, true}},
       Runs::task},
      {"tray_cli_resolution", {}, Runs::task},
      {"tray_wake_approvals", {}, Runs::task},
      {"tray_open_attention", {{"key", text}}, Runs::task},
      {"tray_renderer_closed", {{"lease", unsigned64}}, Runs::task},
      {"tray_check_attention", {{"attended", boolean}}, Runs::task},
      {"tray_skills_snapshot", {}, Runs::task},
      {"tray_set_wake_limits", {{"maxAutoWakes", unsigned32}, {"maxConsecutiveAuto", unsigned32}}, Runs::task},
      {"tray_diagnostics_pong", {{"sequence", unsigned64}}, Runs::main},
      {"tray_report_diagnostic", {{"code", value}, {"operation", value}}, Runs::main},
      {"tray_wake_auto_forward", {}, Runs::task},
      {"tray_uninstall_recovery", {}, Runs::main},
      {"tray_environment_health", {}, Runs::main},
      {"tray_attention_snapshot", {}, Runs::task},
      {"tray_first_run_complete", {}, Runs::main},
      {"tray_open_wake_approval", {{"roomId", text}}, Runs::task},
      {"tray_open_support_email", {{"subject", text}}, Runs::task},
      {"tray_open_install_guide", {{"tool", text}}, Runs::task},
      {"tray_diagnostics_enabled", {}, Runs::main},
      {"tray_begin_app_uninstall", {{"planDigest", text}, {"acceptRemnants", boolean}}, Runs::task},
      {"tray_restart_application", {}, Runs::main},
      {"tray_open_repair_session", {{"runtimeLabel", text}, {"diagnosis", text}}, Runs::task},
      {"tray_converge_package_cli", {}, Runs::task},
      {"tray_restore_setup_window", {}, Runs::task},
      {"tray_workspace_name", {{"slug", text}, {"name", text}}, Runs::task},
      {"tray_report_skills_update", {{"count", unsigned64}}, Runs::task},
      {"tray_joined_rooms_snapshot", {}, Runs::task},
      {"tray_wake_runtime_snapshot", {}, Runs::task},
      {"tray_set_wake_auto_forward", {{"enabled", boolean}}, Runs::task},
      {"tray_send_test_notification", {}, Runs::task},
      {"tray_set_application_updates", {{"enabled", boolean}}, Runs::task},
      {"tray_apply_application_update", {}, Runs::task},
      {"tray_onboarding_wake_snapshot", {}, Runs::task},
      {"tray_check_application_updates", {}, Runs::task},
      {"tray_onboarding_setup_complete", {}, Runs::task},
      {"tray_launch_windows_uninstaller", {}, Runs::task},
      {"tray_dismiss_uninstall_recovery", {}, Runs::main},
      {"tray_clear_notification_history", {}, Runs::task},
      {"tray_open_notification_settings", {}, Runs::task},
      {"tray_application_update_snapshot", {}, Runs::main},
      {"tray_copy_package_update_command", {}, Runs::task},
      {"tray_set_attention_notifications", {{"enabled", boolean}}, Runs::task},
      {"tray_open_package_update_terminal", {}, Runs::task},
      {"tray_set_notification_preferences", {{"preferences", object}}, Runs::task},
  };
  return table;
}

}  // namespace

std::span<const CommandRow> tray_command_table() { return rows(); }

const CommandRow* find_tray_command(std::string_view name) {
  // Built once, on the first lookup. The keys view the rows' own names, so no text is copied. The
  // table is finished while the index is being built, and is therefore destroyed after it.
  static const std::unordered_map<std::string_view, const CommandRow*> index = [] {
    std::unordered_map<std::string_view, const CommandRow*> built;
    // The loop variable must be a reference: the address of a copy would dangle after each round.
    // If two rows had the same name, emplace would keep the first and the second could not be
    // found.
    for (const auto& row : rows()) built.emplace(row.name, &row);
    return built;
  }();
  // Null for an unknown name is a normal answer, which the dispatcher turns into "not one of
  // ours".
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace qm::tray
