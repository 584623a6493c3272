// `tray status --json`.
#include "cli/commands/tray_status.hpp"

#include "cli/commands/json_output.hpp"
#include "core/tray_install/install_status.hpp"

namespace qm::cli {

CommandOutput collect_tray_install_status_output() {
  CommandOutput out;
  out.stdout_text = to_pretty_json_line(json::Value(collect_tray_install_status()));
  return out;
}

json::Object tray_install_status_object() {
  // Read back from the printed form, as the tray reads it.
  const auto parsed = json::parse(collect_tray_install_status_output().stdout_text);
  if (parsed && parsed->is_object()) return parsed->as_object();
  return {};
}

std::optional<CommandOutput> handle_tray_status_json(const CommandCall& /*call*/) {
  return collect_tray_install_status_output();
}

}  // namespace qm::cli
