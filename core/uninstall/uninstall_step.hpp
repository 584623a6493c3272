// One planned change of an uninstall with the snapshot taken when it was
// planned, its plan line, and its application, which re-checks the target
// against the snapshot and leaves a changed target alone. Also the
// directory-tree digest and the program-root digest the snapshots use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

using TreeDigest = std::array<std::uint8_t, 32>;

// Remove a regular file that still holds `expected` (not compared for a
// state-owned target, whose content is then not kept either).
struct RemoveFileStep {
  std::string path;
  std::string expected;
  std::string what;
};
// Remove a symbolic link that still points to `target`.
struct RemoveLinkStep {
  std::string path;
  std::string target;
  std::string what;
};
// Replace a file's content when it still holds `expected`.
struct UpdateFileStep {
  std::string path;
  std::string expected;
  std::string replacement;
  std::string what;
};
// Remove a directory tree under `root` whose digest is still `digest`.
struct RemoveTreeStep {
  std::string path;
  std::string root;
  std::string what;
  TreeDigest digest{};
};
// Remove a directory only when it is empty.
struct RemoveDirIfEmptyStep {
  std::string path;
  std::string what;
};

// Remove a folder that client setup recorded as made by it, only when it is
// empty; no link is followed on the way down from `base` (the home
// directory), and a link or anything but a folder at `path` stays.
struct RemoveCreatedFolderStep {
  std::string path;
  std::string base;
  std::string what;
};

using UninstallStep = std::variant<RemoveFileStep, RemoveLinkStep, UpdateFileStep, RemoveTreeStep, RemoveDirIfEmptyStep,
                                   RemoveCreatedFolderStep>;

// The step's path.
[[nodiscard]] const std::string& uninstall_step_path(const UninstallStep& step);

// The step's label.
[[nodiscard]] const std::string& uninstall_step_what(const UninstallStep& step);

// "remove <what>: <path>", "remove <what> if empty: <path>" (a folder removed
// only when empty) or "update <what>: <path>".
[[nodiscard]] std::string describe_uninstall_step(const UninstallStep& step);

// True for a path strictly inside the state directory and not inside its `cli` subdirectory.
[[nodiscard]] bool is_state_owned_path(const std::string& path);

// Carries out `step` when its target still matches the snapshot; a target
// already gone counts as done. The error is a system error text or one of
// the "... changed after uninstall planning" texts.
[[nodiscard]] std::expected<void, std::string> apply_uninstall_step(const UninstallStep& step);

// The SHA-256 of the sorted walk of `dir` (relative paths, entry types, file
// contents in 64 KiB blocks, link targets); sockets, devices and FIFOs fail it.
[[nodiscard]] std::expected<TreeDigest, std::string> directory_tree_digest(const std::string& dir);

// The same walk without file contents: names, types and link targets only.
// For a state-owned tree, whose removal does not compare contents, it still
// refuses sockets, devices, FIFOs and unreadable directories.
[[nodiscard]] std::expected<TreeDigest, std::string> directory_tree_shape_digest(const std::string& dir);

// The digest of the record's program root (none for a package owner or a
// missing root), or the error text.
[[nodiscard]] std::expected<std::optional<TreeDigest>, std::string> snapshot_program_root(
    const InstallationRecord& record);

// 64 lower-case hexadecimal digits of `digest`.
[[nodiscard]] std::string tree_digest_hex(const TreeDigest& digest);

}  // namespace qm
