// The toolkit's PATH exposure as setup sees it: the owner record read for
// setup, that record as the exposure check must see it during an owner
// migration, and the exposure check's answer.
#pragma once

#include <optional>
#include <string>

#include "core/install/owner_migration.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

// The exposure check's answer: "healthy" or "broken", its detail, and whether
// an installation this toolkit does not own resolves first on PATH.
struct PathExposureView {
  std::string state;
  std::string detail;
  bool conflict = false;
};

// The active owner record (the system directory's when there is one, else
// the state directory's); a read error counts as no record.
[[nodiscard]] std::optional<InstallationRecord> read_owner_record_for_setup();

// A copy of `owner` whose previous installation, during a system-package
// migration, is the user-local one that the migration will record; none
// without a record.
[[nodiscard]] std::optional<InstallationRecord> effective_owner_record(const std::optional<InstallationRecord>& owner,
                                                                       const OwnerMigrationPlan& migration);

// The PATH exposure check on `owner`.
[[nodiscard]] PathExposureView check_setup_exposure(const std::optional<InstallationRecord>& owner);

}  // namespace qm
