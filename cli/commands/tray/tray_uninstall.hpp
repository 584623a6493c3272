// `quillmesh tray uninstall [--dry-run]`: removes the tray application that
// this installer put on the machine, as its provenance record (or the
// recovery record of an interrupted install) names it, and nothing else.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm::cli {

// The command for the words after `tray uninstall`; `dry_run` is the global dry-run state.
[[nodiscard]] CommandOutput cmd_tray_uninstall(const std::vector<std::string_view>& words, bool dry_run);

// Finishes a tray uninstall that was killed part way (its journal remains),
// reporting into `report`; nothing when none was, or when another tray
// command holds the install lock.
void finish_interrupted_tray_uninstall(TrayReport& report);

// The `tray uninstall` row.
[[nodiscard]] std::optional<CommandOutput> handle_tray_uninstall(const CommandCall& call);

}  // namespace qm::cli
