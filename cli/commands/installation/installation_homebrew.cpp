// The Homebrew Cask registration and unregistration steps.
#include "cli/commands/installation/installation_homebrew.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/installation/installation.hpp"
#include "cli/commands/installation/installation_result.hpp"
#include "core/base/fs/paths.hpp"
#include "core/install/homebrew_handoff.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/install_owner.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Uses lstat, so a dangling symbolic link still counts as an entry. Every lstat failure, not only
// a missing path, answers false.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Shared by both steps. It fills only what follows from the bundle and the Cask metadata;
// `registered`, `changed`, `exposure_state` and the warnings are left to the caller, which knows
// the outcome.
InstallationResult cask_result(const RunningAppBundle& bundle, const HomebrewInstallation& metadata) {
  InstallationResult result;
  result.owner = "macos-homebrew";
  result.executable = bundle.executable;
  result.install_root = bundle.bundle;
  result.exposure_detail = metadata.binary_link;
  result.update_mechanism = "homebrew-cask";
  return result;
}

// Undo for the link removal during registration. Best effort: the result of symlink is dropped so
// that the caller still reports the error that led here, and an empty `retired` means there is
// nothing to put back.
void recreate_link(const std::optional<RetiredCliLink>& retired) {
  if (retired) (void)::symlink(retired->previous_target.c_str(), retired->link.c_str());
}

}  // namespace

// The conflict checks against the existing record come first, then the old link is removed, the
// record stored and the hand-off settled. A failure after the link removal undoes the earlier
// changes in reverse, so a new step needs its place in that chain.
CommandOutput register_homebrew_installation(const std::vector<std::string_view>& words, std::string_view step,
                                             const AppBundleChecks& checks) {
  auto parsed = parse_brew_prefix_option(words, step);
  if (!parsed) return parsed.error();
  const bool json_form = parsed->json;
  // Conflicts with another owner exit with 3 and failed reads or writes with 1; a Cask metadata
  // error brings its own exit code.
  const auto fail = [&](std::string_view code, const std::string& message, int exit_code) {
    return installation_error_json(json_form, code, message, exit_code);
  };
  auto bundle = checks.running_bundle();
  if (!bundle) return fail(bundle.error().code, bundle.error().message, 1);
  auto metadata = checks.cask(bundle->bundle);
  if (!metadata) return fail(metadata.error().code, metadata.error().message, metadata.error().exit_code);
  const std::string& exe = bundle->executable;
  const std::string& root = bundle->bundle;

  const std::string state = state_dir_or_dot();
  const std::string record_path = owner_record_path(state);
  auto read = read_installation_record(state);
  if (!read) return fail("owner_record_invalid", display_install_ownership_error(read.error()), 1);
  // Kept as a copy of the state before registration: it steers the owner branches below and is
  // what the rollback commits again. Empty means no record, since a failed read has already
  // returned.
  const std::optional<InstallationRecord> existing = *read;

  // A ready hand-off of the upgrade that produced this very bundle is kept.
  std::optional<HomebrewUpgradeHandoff> carried;
  // Nothing here fails the registration. If the fingerprint is unavailable or a condition does not
  // hold, `carried` stays empty and the hand-off is removed near the end. For example, a matching
  // prefix with a phase other than "ready" is not carried.
  if (auto fingerprint = desktop_install_source(exe)) {
    auto handoff = complete_homebrew_upgrade_handoff(state, exe, root);
    if (handoff && same_path_lexically(handoff->brew_prefix, metadata->prefix) && handoff->phase == "ready" &&
        handoff->previous_install_identity == *fingerprint) {
      carried = std::move(handoff);
    }
  }

  std::optional<PreviousInstallation> previous;
  if (!existing) {
    previous = find_other_standalone_install(state, exe);
  } else if (existing->owner == InstallOwner::MacosApp) {
    // Refused only when the recorded application is a different one and still on disk. If the
    // record names bundle X and Y is running, an existing X gives exit code 3, while a vanished X
    // lets Y take over.
    if (!paths_resolve_equal(existing->install_root, root) && entry_exists(existing->install_root)) {
      return fail("app_bundle_conflict",
                  "the macos-app owner records " + existing->install_root +
                      "; remove that application before Homebrew registration",
                  3);
    }
    previous = existing->previous_installation;
  } else if (existing->owner == InstallOwner::MacosHomebrew) {
    // Equal metadata passes even if the recorded paths differ. Different metadata passes only when
    // both the recorded root and the recorded executable are gone.
    const bool same = existing->homebrew && same_homebrew_metadata(*existing->homebrew, *metadata);
    if (!same && (entry_exists(existing->install_root) || entry_exists(existing->executable_path))) {
      return fail("homebrew_owner_conflict", "another Homebrew prefix owns the active Quillmesh installation", 3);
    }
    // Copied forward because the new record replaces the old one whole; otherwise registering
    // again would lose the earlier installation.
    previous = existing->previous_installation;
  } else if (existing->owner == InstallOwner::Standalone) {
    // The standalone install becomes the previous installation only if its paths can be
    // established from its record; otherwise nothing is taken over.
    auto paths = standalone_install_paths(*existing, state);
    if (!paths) return fail("migration_owner_unproven", paths.error(), 3);
    previous = *paths;
  } else {
    return fail("owner_platform_mismatch",
                "the existing " + std::string(install_owner_text(existing->owner)) +
                    " installation owner must be removed before macos-homebrew registration",
                3);
  }

  const ToolkitBuild build = this_toolkit_build();
  InstallationRecord record;
  record.owner = InstallOwner::MacosHomebrew;
  record.update_mechanism = OwnerUpdateMechanism::HomebrewCask;
  record.channel = "stable";
  record.version = build.version;
  record.build_sha = build.build_sha;
  record.executable_path = exe;
  record.install_root = root;
  // The record is built from scratch, so this value has to be copied or a new registration would
  // drop it.
  if (existing) record.last_successful_update = existing->last_successful_update;
  record.homebrew = *metadata;
  record.previous_installation = previous;

  std::optional<RetiredCliLink> retired;
  // Skipped when there is no earlier install to replace: a Homebrew record without a previous
  // installation, or no record and no standalone install found, leaves `retired` empty.
  if ((existing && existing->owner != InstallOwner::MacosHomebrew) || previous) {
    auto removed = remove_owned_cli_link(existing, exe);
    if (!removed) return fail("exposure_conflict", removed.error(), 3);
    retired = *removed;
  }
  // Registering again with an equal record writes nothing. The flag also tells the rollback below
  // whether there is a record change to undo.
  const bool write = !existing || !same_installation_record(*existing, record);
  if (write) {
    if (auto stored = store_installation_record(record_path, record, 0700, 0600, false); !stored) {
      recreate_link(retired);
      return fail("owner_record_write_failed", display_install_ownership_error(stored.error()), 1);
    }
  }
  InstallationResult result = cask_result(*bundle, *metadata);
  if (carried) {
    // Failing to keep a ready hand-off is fatal, so the record is put back first, if it was
    // written, and then the link.
    if (auto rewritten = write_homebrew_upgrade_handoff(state, *carried); !rewritten) {
      if (write) (void)commit_installation_record(record_path, existing);
      recreate_link(retired);
      return fail("homebrew_update_handoff_write_failed", rewritten.error(), 1);
    }
  } else if (auto removed = remove_homebrew_upgrade_handoff(state); !removed) {
    // Only a warning, because the registration itself is already stored at this point.
    result.warnings.push_back("could not remove the stale Homebrew update handoff: " + removed.error());
  }
  result.registered = true;
  result.changed = write || retired.has_value();
  result.exposure_state = "healthy";
  return print_installation_result(json_form, result);
}

// Ownership is checked before anything is removed. Without a record the step still succeeds: it
// clears the hand-off and reports `changed` as false.
CommandOutput unregister_homebrew_installation(const std::vector<std::string_view>& words,
                                               const AppBundleChecks& checks) {
  auto parsed = parse_brew_prefix_option(words, "unregister-homebrew-cask");
  if (!parsed) return parsed.error();
  const bool json_form = parsed->json;
  const auto fail = [&](std::string_view code, const std::string& message, int exit_code) {
    return installation_error_json(json_form, code, message, exit_code);
  };
  auto bundle = checks.running_bundle();
  if (!bundle) return fail(bundle.error().code, bundle.error().message, 1);
  auto metadata = checks.cask(bundle->bundle);
  if (!metadata) return fail(metadata.error().code, metadata.error().message, metadata.error().exit_code);

  const std::string state = state_dir_or_dot();
  const std::string record_path = owner_record_path(state);
  auto loaded = load_installation_record(record_path);
  if (!loaded) return fail("owner_record_invalid", display_install_ownership_error(loaded.error()), 1);
  InstallationResult result = cask_result(*bundle, *metadata);
  result.exposure_state = "removed";
  if (*loaded) {
    const InstallationRecord& r = **loaded;
    const bool matches = paths_resolve_equal(r.install_root, bundle->bundle) &&
                         paths_resolve_equal(r.executable_path, bundle->executable);
    // A macos-app record needs only matching paths, while a Homebrew record must also carry the
    // same Cask metadata. A standalone record is refused with exit code 3 even if both paths
    // match.
    const bool removable =
        matches && (r.owner == InstallOwner::MacosApp || (r.owner == InstallOwner::MacosHomebrew && r.homebrew &&
                                                          same_homebrew_metadata(*r.homebrew, *metadata)));
    if (!removable) return fail("homebrew_owner_conflict", "the installation owner record does not match this Cask", 3);
  }
  // Goes before the record, so that a failure here leaves the record in place and the step can be
  // run again with the same ownership check.
  if (auto removed = remove_homebrew_upgrade_handoff(state); !removed) {
    return fail("homebrew_update_handoff_remove_failed", removed.error(), 1);
  }
  if (*loaded) {
    // A record that disappeared after it was loaded also ends here as an error, as unlink then
    // fails.
    if (::unlink(record_path.c_str()) != 0) return fail("owner_record_remove_failed", std::strerror(errno), 1);
    result.changed = true;
  }
  return print_installation_result(json_form, result);
}

}  // namespace qm::cli
