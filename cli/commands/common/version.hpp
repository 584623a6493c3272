// `quillmesh version`: the program version as a line of text, or with
// `--json` as the version record that the tray application reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/install/toolkit_location.hpp"

namespace qm::cli {

// The program version fixed at build time.
inline constexpr std::string_view kProgramVersion = kToolkitVersion;

// The build identifier: QM_DEVKIT_BUILD_SHA when set to valid UTF-8 (even
// empty), otherwise the source revision fixed at build time.
[[nodiscard]] std::string build_identifier();

// The installation owner label of the version record: the owner record's
// owner, "standalone" for the provable standalone layout without a record,
// else "unknown" (also for a record that cannot be read).
[[nodiscard]] std::string version_info();

// The version command for the words after `version`.
[[nodiscard]] CommandOutput cmd_version(const std::vector<std::string_view>& words);

// The `version` rows: `cmd_version` with the words after `version`.
[[nodiscard]] std::optional<CommandOutput> handle_version(const CommandCall& call);

// The `-V` and `--version` rows: the one-word version, whatever follows.
[[nodiscard]] std::optional<CommandOutput> handle_version_flag(const CommandCall& call);

}  // namespace qm::cli
