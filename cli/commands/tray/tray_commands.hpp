// `quillmesh tray` itself (its usage and unknown subcommands) and the small
// subcommands the tray application runs: refresh-entry, runtime-report and
// switch-outcome.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

[[nodiscard]] CommandOutput cmd_tray_group(const std::vector<std::string_view>& words);
[[nodiscard]] CommandOutput cmd_tray_refresh_entry();
[[nodiscard]] CommandOutput cmd_tray_runtime_report(const std::vector<std::string_view>& words);
[[nodiscard]] CommandOutput cmd_tray_switch_outcome(const std::vector<std::string_view>& words);

[[nodiscard]] std::optional<CommandOutput> handle_tray_group(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_tray_refresh_entry(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_tray_runtime_report(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_tray_switch_outcome(const CommandCall& call);

}  // namespace qm::cli
