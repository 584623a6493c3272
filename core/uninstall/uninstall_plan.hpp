// The planned uninstall: which owner is active and that this program is its
// toolkit, the coding-tool edits that undo setup, the files the program
// removes itself (each with its snapshot), the removals another owner must
// make, and every item kept with the reason. Planning changes nothing.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clients/edit/config_plan.hpp"
#include "core/install/owner_plan_line.hpp"
#include "core/release/install_ownership.hpp"
#include "core/uninstall/uninstall_step.hpp"

namespace qm {

struct UninstallPlan {
  InstallationRecord record;
  ConfigPlan client_changes;
  std::vector<UninstallStep> local_targets;
  std::vector<UninstallStep> program_targets;
  std::vector<std::string> preserved;
  std::vector<std::string> delegated;
  std::optional<OwnerRecordStep> owner_record_step;
  // With --purge: the tray's own data folders that exist, removed whole
  // after the tray has stopped (its last writes are its own).
  std::vector<std::string> application_data;
  std::optional<TreeDigest> program_root_digest;
  bool previous_owner_mode = false;
  bool purge = false;
  bool program_already_absent = false;
  // A purge with no installation left: no owner, no program files.
  bool no_installation = false;
  // The rest of an uninstall that was cut off after its installation went:
  // no owner, no program files.
  bool resumed = false;
};

// The refusal of a plan on a machine with no installation record, before
// the way out that follows it.
inline constexpr std::string_view kNoInstallationRecordRefusal =
    "Quillmesh cannot tell how it was installed on this computer (it has no installation record), so it removed "
    "nothing.";

// One file the earlier shell installer shipped into `devkit` of the state
// directory, with the SHA-256 it shipped with (empty: not known, so the file
// is never taken for the installer's own).
struct LegacyDevkitFile {
  std::string_view relative_path;
  std::string_view sha256;
};

// The 28 legacy devkit files.
[[nodiscard]] std::span<const LegacyDevkitFile> legacy_devkit_files();

// Plans the full uninstall (with `purge` also the user's state), or with
// `previous_owner` only the removal of an inactive earlier installation. With
// `purge_without_installation`, a purge where no installation owner record
// exists and this program is no proven toolkit plans the removal of what a
// purge takes besides the program (`no_installation` set) instead of failing.
// With `resuming` (an earlier uninstall was cut off), an installation that
// is gone already (no record, or a record whose toolkit is gone) plans the
// rest of the removal: the coding tools' Quillmesh entries, skills, hooks and
// guidance, the record, and with `purge` the state (`resumed` set).
[[nodiscard]] std::expected<UninstallPlan, std::string> build_uninstall_plan(bool purge, bool previous_owner,
                                                                             bool purge_without_installation = false,
                                                                             bool resuming = false);

// The removals that reset the user's setup before a fresh desktop install:
// every coding tool's configuration, the dedicated skill directories and
// workspace commands, the managed skill files, and the PATH exposure of
// `record` when there is one.
[[nodiscard]] std::expected<UninstallPlan, std::string> build_desktop_reset_plan(
    const std::optional<InstallationRecord>& record);

// Appends `RemoveDirIfEmpty` for `path` when it is a directory (not followed).
void add_empty_dir_target(std::vector<UninstallStep>& list, const std::string& path, const std::string& what);

}  // namespace qm
