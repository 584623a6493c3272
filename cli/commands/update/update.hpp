// The `update` command: updates the toolkit through whoever owns the
// installation (the signed self-update for a standalone install, the tray
// installer for a managed tray, a hand-off to the package manager otherwise).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

struct EntryServices;

// Records `message` in this thread's output capture and writes "error: " and
// it to standard error.
void report_update_error(std::string_view message);

// Why a retired option of `update` is refused; `option` is one of the
// retired names (without any "=" part).
[[nodiscard]] std::string_view retired_update_option_message(std::string_view option);

// Removes the ".qm-rooms-*" files of the former Agent Room integration from
// the state directory (nothing in a dry run); warnings go to standard error.
void remove_legacy_agent_room_files(bool dry_run);

// `update` with the words after it; prints its own output and returns the
// exit code (0, 1 or 2). `suppress_relaunch` keeps a tray update from
// relaunching the tray. The legacy clean-up runs through `services` when it
// has one, else directly.
[[nodiscard]] int cmd_update(const std::vector<std::string_view>& args, bool suppress_relaunch,
                             const EntryServices* services = nullptr);

// The `update` row.
[[nodiscard]] std::optional<CommandOutput> handle_update(const CommandCall& call);

}  // namespace qm::cli
