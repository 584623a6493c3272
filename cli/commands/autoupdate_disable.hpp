// Turning every automatic update off: the scheduler entry and the consent
// record go, returning the installation to "no choice". The uninstall and the
// desktop-install preparation run it as one of their cleanup steps.
#pragma once

#include "cli/output.hpp"

namespace qm::cli {

// Removes the owned scheduler entries and autoupdate.json, or in a dry run
// describes that; exit code 0 on success, 1 when the consent record stays.
[[nodiscard]] CommandOutput disable_automatic_updates(bool dry_run);

}  // namespace qm::cli
