// `tray status --json`: the tray install status object.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The tray install status as pretty JSON with a final line feed; exit code 0.
[[nodiscard]] CommandOutput collect_tray_install_status_output();

// The same, parsed back into an object, for the reports that include it.
[[nodiscard]] json::Object tray_install_status_object();

// The `tray status --json` row.
[[nodiscard]] std::optional<CommandOutput> handle_tray_status_json(const CommandCall& call);

}  // namespace qm::cli
