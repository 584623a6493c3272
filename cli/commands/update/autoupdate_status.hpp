// The automatic-update consent as commands read it, and the automatic-update
// status object that `status`, `doctor` and the automatic-update commands print.
#pragma once

#include <expected>

#include "cli/output.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm::cli {

// The consent, read without writing anything; or the failure "error: could
// not read automatic-update consent: <why>" (exit code 1).
[[nodiscard]] std::expected<AutoupdateConsent, CommandOutput> require_autoupdate_consent();

// The automatic-update status object as pretty JSON with a line feed (exit
// code 0), or the failure of `require_autoupdate_consent` unchanged.
[[nodiscard]] CommandOutput autoupdate_status_json();

}  // namespace qm::cli
