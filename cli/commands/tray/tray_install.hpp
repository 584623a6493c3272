// `quillmesh tray install`: resolves the platform, the asset and the download
// base, answers a dry run with its plan, and installs the release from a
// private staging directory that is removed afterwards.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// QM_TRAY_ARCH when set and non-empty, else the machine's processor word
// (uname); what tray install, status and repair choose their asset by.
[[nodiscard]] std::string machine_arch();

// The command for the words after `tray install`; `dry_run` is the global dry-run state.
[[nodiscard]] CommandOutput cmd_tray_install(const std::vector<std::string_view>& words, bool dry_run);

// What an update of the managed tray did.
struct TrayUpdateResult {
  CommandOutput output;
  bool up_to_date = false;  // the installed release is the newest: nothing was changed
};

// The update of the managed tray install: as `tray install` in the format
// of the install it updates (with `--no-relaunch` when `no_relaunch`), but a
// release that is installed already, whole, is not downloaded or installed
// again, and no tray is started that was not running.
[[nodiscard]] TrayUpdateResult cmd_tray_update(bool no_relaunch);

// The dry run of that update: what it would install, in the same format.
[[nodiscard]] CommandOutput cmd_tray_update_preview();

// The `tray install` row.
[[nodiscard]] std::optional<CommandOutput> handle_tray_install(const CommandCall& call);

}  // namespace qm::cli
