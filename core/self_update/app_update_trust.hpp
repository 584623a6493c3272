// What this installation permits for updates of the desktop application: the
// owner, the mechanism that updates it, and whether the toolkit may check for
// and apply updates itself. `update status`, `update preference`, the
// availability check and `update apply` all decide from this one answer.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/release/application_release.hpp"
#include "core/self_update/owner_resolution.hpp"

namespace qm {

// The capability has the fields (and JSON order) of `OwnerTrustEntry`.
using UpdateCapability = OwnerTrustEntry;

struct ApplicationUpdateTrust {
  UpdateCapability capability;
  // The resolved record; kept even when it failed validation.
  std::optional<InstallationRecord> record;
  // Set when the owner could not be resolved at all.
  std::optional<std::string> owner_error;
};

// The trust for a resolution outcome (the record, or why there is none) and
// whether this build carries an application-update signing key.
[[nodiscard]] ApplicationUpdateTrust application_update_trust_for(
    const std::expected<InstallationRecord, std::string>& resolved, bool signing_key_built_in);

// The trust of the running program with the state directory ("." when none
// resolves); never fails.
[[nodiscard]] ApplicationUpdateTrust load_application_update_trust();

// The eight capability members appended to `out` in their order.
void append_update_capability(json::Object& out, const UpdateCapability& capability);

// The text-report name of a mechanism ("AppOwnedUpdater", ...).
[[nodiscard]] std::string_view update_mechanism_report_name(UpdateMechanism mechanism);

}  // namespace qm
