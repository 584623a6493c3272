// Planning the removal of what puts `quillmesh` on PATH: the command link in
// the user local bin directory and the managed blocks in the shell profiles.
// Nothing is changed here; owned pieces become uninstall steps, everything
// else is named in the kept list.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/install_ownership.hpp"
#include "core/uninstall/uninstall_step.hpp"

namespace qm {

// The marker line the installer writes above the export line.
inline constexpr std::string_view kPathBlockMarker = "# Added by Quillmesh devkit - put quillmesh on PATH";
// The marker line of the earlier shell installer.
inline constexpr std::string_view kLegacyPathBlockMarker = "# Added by Quillmesh devkit \xE2\x80\x94 put qm on PATH";

// `text` without every managed block (marker line and the export line
// `export_line`, and the empty line in front of it); nothing when a marker is
// not followed by that export line, so the block is someone else's. `dropped`
// tells whether a block was found.
[[nodiscard]] std::optional<std::string> strip_path_blocks(std::string_view text, std::string_view export_line,
                                                           bool& dropped);

// Appends to `steps` the removal of the owned command link and an update of
// each profile holding the managed block (the removal of a profile that holds
// nothing else), and to `kept` a "kept ..." sentence
// for each entry that is not provably owned. Fails only on a profile path
// that cannot be resolved.
[[nodiscard]] std::expected<void, std::string> remove_path_exposure(const InstallationRecord& record,
                                                                    std::vector<UninstallStep>& steps,
                                                                    std::vector<std::string>& kept);

}  // namespace qm
