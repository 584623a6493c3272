// The managed copy of the toolkit: the running program is staged beside the
// target, made executable and renamed into place; a replaced program waits
// aside as a backup until the caller keeps or rolls back the activation.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace qm {

// What an activation did: `backup` is set when a regular file was replaced.
struct ToolkitActivation {
  std::string target;
  std::optional<std::string> backup;
};

// Copies `source` to a staged file in `staging_dir`, backs up a regular file
// at `target`, and renames the staged file onto `target`. After a failure the
// target is untouched and no temporary file is left.
[[nodiscard]] std::expected<ToolkitActivation, std::string> install_managed_toolkit_copy(const std::string& source,
                                                                                         const std::string& staging_dir,
                                                                                         const std::string& target);

// Keeps the new copy: removes the backup of a replaced file.
[[nodiscard]] std::expected<void, std::string> discard_toolkit_backup(const ToolkitActivation& activation);

// Puts the previous state back: removes a fresh copy (missing counts as done)
// or renames the backup onto the target.
[[nodiscard]] std::expected<void, std::string> undo_toolkit_activation(const ToolkitActivation& activation);

}  // namespace qm
