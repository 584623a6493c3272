/*
 * Decides what the update commands may do for the owner of this installation and turns that
 * decision into report members. Loading finds the running executable, resolves its owner and asks
 * the platform set whether a signing key is built in; a separate function maps those inputs to a
 * capability without looking anything up itself. Most outcomes refuse automatic apply and carry a
 * reason and a suggested action.
 */
#include "core/self_update/app_update_trust.hpp"

#include <array>

#include "core/self_update/app_update_platform.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// The common form of every refusal: checking for updates stays supported, while automatic apply is
// unsupported, off by default and hidden from the settings. Callers vary only the owner,
// mechanism, reason and action.
UpdateCapability refusal(std::string owner, UpdateMechanism mechanism, UpdateActionKind action, std::string reason) {
  return UpdateCapability{.installation_owner = std::move(owner),
                          .update_mechanism = mechanism,
                          .check_supported = true,
                          .automatic_apply_supported = false,
                          .automatic_apply_default = false,
                          .automatic_apply_setting_visible = false,
                          .automatic_apply_unsupported_reason = std::move(reason),
                          .update_action_kind = action};
}

UpdateCapability unknown_owner(std::string reason) {
  return refusal("unknown", UpdateMechanism::Unknown, UpdateActionKind::Repair, std::move(reason));
}

}  // namespace

// The outcomes can be told apart by the fields set: a failed resolution fills owner_error and
// leaves record unset, while a record that fails validation is kept in record without an
// owner_error.
ApplicationUpdateTrust application_update_trust_for(const std::expected<InstallationRecord, std::string>& resolved,
                                                    bool signing_key_built_in) {
  ApplicationUpdateTrust trust;
  if (!resolved) {
    trust.capability = unknown_owner(resolved.error());
    trust.owner_error = resolved.error();
    return trust;
  }
  const InstallationRecord& record = *resolved;
  // Stored before validation, so a caller can still see which record was refused.
  trust.record = record;
  const std::string owner(install_owner_text(record.owner));
  if (!validate_installation_record(record)) {
    trust.capability = unknown_owner("the installation owner does not match this platform");
    return trust;
  }
  switch (record.owner) {
    case InstallOwner::LinuxDeb:
      trust.capability = refusal(owner, UpdateMechanism::Apt, UpdateActionKind::AptUpgrade,
                                 "APT owns this installation and requires explicit user elevation");
      break;
    case InstallOwner::LinuxRpm:
      trust.capability = refusal(owner, UpdateMechanism::Dnf, UpdateActionKind::DnfUpgrade,
                                 "DNF owns this installation and requires explicit user elevation");
      break;
    case InstallOwner::LinuxAppimage:
      // The one owner that can get its entry from owner_trust_entry instead of a refusal, and only
      // with a signing key in the build. Without a key the action becomes Repair.
      trust.capability = signing_key_built_in ? owner_trust_entry(record.owner)
                                              : refusal(owner, UpdateMechanism::Unknown, UpdateActionKind::Repair,
                                                        "the signed AppImage updater is not ready on this build");
      break;
    case InstallOwner::Standalone:
      trust.capability = refusal(owner, UpdateMechanism::StandaloneScheduler, UpdateActionKind::None,
                                 "the standalone CLI scheduler owns automatic updates");
      break;
    // The switch has no default, so a new owner needs a case of its own; without one, its
    // capability would keep the initial value from ApplicationUpdateTrust.
    case InstallOwner::WindowsNsis:
    case InstallOwner::MacosApp:
    case InstallOwner::MacosHomebrew:
      trust.capability = unknown_owner("the installation owner does not match this platform");
      break;
  }
  return trust;
}

// Each failure is passed on as an unresolved owner, so the caller gets a usable trust value
// instead of an error.
ApplicationUpdateTrust load_application_update_trust() {
  auto executable = running_executable_path();
  // The false has no effect on the result: an unresolved owner returns before the key is
  // considered.
  if (!executable) return application_update_trust_for(std::unexpected(executable.error()), false);
  auto resolved = resolve_installation_owner(state_dir_or_dot(), *executable);
  // Asked through the platform set in use, so an installed ScopedApplicationUpdatePlatform decides
  // this answer too.
  const bool key = application_update_platform().signing_key_built_in();
  if (!resolved) return application_update_trust_for(std::unexpected(resolved.error()), key);
  return application_update_trust_for(resolved->record, key);
}

// Appends the same members in the same order for every capability, after whatever the object
// already holds.
void append_update_capability(json::Object& out, const UpdateCapability& capability) {
  out.push_back("installation_owner", json::Value(capability.installation_owner));
  out.push_back("update_mechanism", json::Value(update_mechanism_text(capability.update_mechanism)));
  out.push_back("check_supported", json::Value(capability.check_supported));
  out.push_back("automatic_apply_supported", json::Value(capability.automatic_apply_supported));
  out.push_back("automatic_apply_default", json::Value(capability.automatic_apply_default));
  out.push_back("automatic_apply_setting_visible", json::Value(capability.automatic_apply_setting_visible));
  // Written as null when there is no reason, so a reader finds the member in every report.
  out.push_back("automatic_apply_unsupported_reason", capability.automatic_apply_unsupported_reason
                                                          ? json::Value(*capability.automatic_apply_unsupported_reason)
                                                          : json::Value(nullptr));
  out.push_back("update_action_kind", json::Value(update_action_kind_text(capability.update_action_kind)));
}

// The enumerator's numeric value is the index, so the names must follow the declaration order of
// UpdateMechanism: value 2 gives "Apt". A new mechanism needs a name at its position and a larger
// array size.
std::string_view update_mechanism_report_name(UpdateMechanism mechanism) {
  static constexpr std::array<std::string_view, 7> kNames{"AppOwnedUpdater", "HomebrewCask",        "Apt",    "Dnf",
                                                          "WindowsNsis",     "StandaloneScheduler", "Unknown"};
  // at() checks the range, so a value above 6 throws std::out_of_range instead of reading past the
  // array.
  return kNames.at(static_cast<std::size_t>(mechanism));
}

}  // namespace qm
