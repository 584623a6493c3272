/*
 * Binds the tray command names of the renderer bridge to small functions that pick the arguments
 * out of the call by key and pass them to the function that does the work. They capture nothing,
 * so what they use comes from the `CommandCall`, and the value or error text they get goes back
 * unchanged. The key texts are a contract with the page: a key renamed only here no longer matches
 * what the page sends.
 */
#include "desktop/bridge/bridge_commands.hpp"

#include "desktop/bridge/diagnostic_report.hpp"
#include "desktop/bridge/renderer_calls.hpp"
#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/bridge/window_commands.hpp"

namespace qm::tray::bridge {

using Result = std::expected<json::Value, std::string>;

void add_bridge_command_bodies(CommandBodies& bodies) {
  bodies.set("tray_renderer_ready", [](const CommandCall& call) -> Result { return renderer_ready(call.app); });
  bodies.set("tray_renderer_closed",
             [](const CommandCall& call) -> Result { return renderer_closed(call.app, call.unsigned_value("lease")); });
  bodies.set("tray_renderer_read", [](const CommandCall& call) -> Result {
    return renderer_read(call.app, call.text("kind"), call.boolean("attended"));
  });
  bodies.set("tray_renderer_write", [](const CommandCall& call) -> Result {
    // The braces evaluate from left to right, so `op` is read before the four optional keys.
    return renderer_write(call.app,
                          RendererWriteArgs{call.text("op"), call.optional_text("slug"), call.optional_text("clients"),
                                            call.optional_text("name"), call.optional_boolean("migration")});
  });
  bodies.set("tray_restore_setup_window",
             [](const CommandCall& call) -> Result { return restore_setup_window(call.app); });
  bodies.set("tray_workspace_name", [](const CommandCall& call) -> Result {
    return remember_workspace_name(call.app, call.text("slug"), call.text("name"));
  });
  bodies.set("tray_first_run_complete", [](const CommandCall& call) -> Result { return first_run_complete(call.app); });
  bodies.set("tray_restart_application",
             [](const CommandCall& call) -> Result { return restart_application(call.app); });
  bodies.set("tray_open_install_guide",
             [](const CommandCall& call) -> Result { return open_install_guide(call.text("tool")); });
  bodies.set("tray_open_support_email",
             [](const CommandCall& call) -> Result { return open_support_email(call.text("subject")); });
  bodies.set("tray_open_repair_session", [](const CommandCall& call) -> Result {
    return open_repair_session(call.text("runtimeLabel"), call.text("diagnosis"));
  });
  bodies.set("tray_report_diagnostic", [](const CommandCall& call) -> Result {
    // Both values go on undecoded, because `report_diagnostic` accepts a text or a one-member
    // object and words the argument errors itself.
    return report_diagnostic(call.app, call.value("code"), call.value("operation"));
  });
}

}  // namespace qm::tray::bridge
