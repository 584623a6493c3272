// PATH exposure as setup sees it.
#include "core/setup/setup_exposure.hpp"

#include "core/install/owner_record_access.hpp"
#include "core/install/path_exposure.hpp"
#include "core/state/state_files.hpp"

namespace qm {

// A failed read loses its error text here: the caller gets the same empty result as for a machine
// without a record and goes on planning.
std::optional<InstallationRecord> read_owner_record_for_setup() {
  auto record = read_installation_record(state_dir_or_dot());
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<InstallationRecord> effective_owner_record(const std::optional<InstallationRecord>& owner,
                                                         const OwnerMigrationPlan& migration) {
  if (!owner) return std::nullopt;
  InstallationRecord copy = *owner;
  // Only a system-package migration alters the copy, replacing any previous installation it
  // already had. The caller's record stays untouched, so the assumed state reaches nothing but the
  // exposure check.
  if (const auto* system = std::get_if<ReplaceBySystemPackage>(&migration.action)) {
    copy.previous_installation = PreviousInstallation{.owner = system->layout.owner,
                                                      .executable_path = system->layout.executable,
                                                      .install_root = system->layout.install_root,
                                                      .path_entry = system->layout.command_link};
  }
  return copy;
}

// An empty owner is passed on, so the check also runs on a machine without a record.
PathExposureView check_setup_exposure(const std::optional<InstallationRecord>& owner) {
  PathExposureReport report = check_path_exposure(owner);
  return {std::move(report.status), std::move(report.detail), report.conflict};
}

}  // namespace qm
