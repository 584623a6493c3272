// `tray status`: the tray install status, as the object the tray reads
// (`tray status --json` exactly) and as the command's own report (every
// other argument list).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// `tray status` with the words after it: the text report, or with `--json`
// the JSON report, both of the one status object; exit code 0, or 2 for an
// unknown argument.
[[nodiscard]] CommandOutput cmd_tray_status(const std::vector<std::string_view>& words);

// The `tray status` row for every form but `--json` alone.
[[nodiscard]] std::optional<CommandOutput> handle_tray_status(const CommandCall& call);

}  // namespace qm::cli
