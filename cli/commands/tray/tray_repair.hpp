// `tray repair`: brings a managed Linux tray install back to its one
// supported launcher. It collects the launchers, wrappers and temporary
// files that earlier installs left behind and that provably belong to the
// installer, shows the plan, asks for confirmation and hands the removal to a
// `tray install` run, which removes the listed paths inside its transaction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/tray_install/layout.hpp"

namespace qm::cli {

// The entries of `dir` whose names are UTF-8 text beginning with `prefix`
// and that are regular files (links followed), sorted; empty when the
// directory cannot be listed.
[[nodiscard]] std::vector<std::string> list_prefixed_files(const std::string& dir, std::string_view prefix);

// Appends `path` unless it is empty or listed already; false when it is not
// a tray launcher that a repair may remove.
[[nodiscard]] bool record_repair_candidate(const ManagedTrayLayout& layout, std::vector<std::string>& targets,
                                           const std::string& path);

// The paths a repair removes besides the managed files, or the refusal when
// a tray launcher turns up that a repair may not remove.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> collect_tray_repair_targets(
    const ManagedTrayLayout& layout);

// The line typed on the controlling terminal after the prompt, without its
// line end; empty when the terminal cannot be used.
[[nodiscard]] std::string confirm_tray_repair();

// Whether `answer` agrees to the repair: exactly "y", "Y", "yes" or "YES".
[[nodiscard]] bool is_repair_confirmation(std::string_view answer);

// `tray repair` with the words after it.
[[nodiscard]] CommandOutput cmd_tray_repair(const std::vector<std::string_view>& words, bool dry_run);

// The `tray repair` row.
[[nodiscard]] std::optional<CommandOutput> handle_tray_repair(const CommandCall& call);

}  // namespace qm::cli
