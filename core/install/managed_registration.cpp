// The managed Linux registration transaction.
#include "core/install/managed_registration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/paths.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/install/managed_copy.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/release/install_owner.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The parameters are code first, message second, while InstallerError starts with the message. In
// this file exit code 3 goes with the conflict codes and 1 with the others.
InstallerError failure(std::string code, std::string message, int exit_code) {
  return InstallerError{std::move(message), std::move(code), exit_code};
}

// An empty hook answers nothing, so the step runs as usual.
std::optional<std::string> injected(const RegistrationFault& fault, std::string_view step) {
  return fault ? fault(step) : std::nullopt;
}

// lstat looks at the path itself, so a symbolic link to a regular file answers false.
bool regular_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Undoes the copy; the suffix names a failed undo.
std::string undo_copy(const std::optional<ToolkitActivation>& activation) {
  if (!activation) return {};
  if (auto undone = undo_toolkit_activation(*activation); !undone) {
    return "; managed CLI rollback failed: " + undone.error();
  }
  return {};
}

}  // namespace

std::expected<ManagedRegistration, InstallerError> register_managed_linux_installation(
    const std::string& running_toolkit, bool managed_mode, const RegistrationFault& fault) {
  auto opt = tray_opt_dir();
  if (!opt)
    return std::unexpected(
        failure("managed_root_unavailable", "could not prepare the managed root: " + opt.error(), 1));
  // The lock object lives until the function returns, so the record read, the path checks and the
  // writes below all happen under it.
  auto lock = acquire_register_lock(*opt);
  if (!lock) {
    return std::unexpected(
        failure("managed_root_unavailable", "could not prepare the managed root: " + lock.error(), 1));
  }
  // The resolved root goes into the record and the link, so later comparisons see one spelling;
  // the plain path serves when it cannot be resolved.
  const std::string root = resolve_fully(*opt).value_or(*opt);
  const std::string toolkit = join_path(root, "quillmesh");
  const std::string state = state_dir_or_dot();
  const std::string record_path = owner_record_path(state);

  auto read = read_installation_record(state);
  if (!read) {
    return std::unexpected(failure("owner_record_invalid", display_install_ownership_error(read.error()), 1));
  }
  const std::optional<InstallationRecord> existing = *read;
  ManagedRegistration result;
  result.executable = toolkit;
  result.install_root = root;
  if (existing) {
    // A recorded standalone owner is a successful answer, not an error: nothing is written and
    // `changed` stays false.
    if (existing->owner == InstallOwner::Standalone) {
      result.state = "deferred";
      result.message =
          "a standalone installation owns this machine; exposure is unchanged until the migration is "
          "confirmed";
      result.standalone_owner_detected = true;
      return result;
    }
    if (existing->owner != InstallOwner::LinuxAppimage) {
      return std::unexpected(failure("owner_platform_mismatch",
                                     "the existing " + std::string(install_owner_text(existing->owner)) +
                                         " installation owner must be removed before linux-appimage registration",
                                     1));
    }
    struct stat st {};
    // The conflict needs a recorded executable that still exists. A stale record whose program is
    // gone passes and is replaced further down.
    if (!paths_resolve_equal(existing->executable_path, toolkit) &&
        ::lstat(existing->executable_path.c_str(), &st) == 0) {
      return std::unexpected(failure("managed_root_conflict",
                                     "another managed Quillmesh installation at " + existing->executable_path +
                                         " owns this machine; remove it or launch the recorded installation",
                                     3));
    }
  }

  bool copy_needed = false;
  struct stat st {};
  const bool present = ::lstat(toolkit.c_str(), &st) == 0;
  // Kept at once, because later calls may overwrite errno before the branches below report it.
  const int inspect_errno = present ? 0 : errno;
  // In managed mode nothing is copied: the toolkit must be there, be a regular file and be the
  // running program, so `copy_needed` stays false on this branch.
  if (managed_mode) {
    if (!present) {
      return std::unexpected(
          failure("managed_path_missing",
                  "the managed Linux toolkit is unavailable: " + std::string(std::strerror(inspect_errno)), 1));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(failure("managed_path_conflict", "the managed Linux toolkit is not a regular file", 3));
    }
    if (!paths_resolve_equal(toolkit, running_toolkit)) {
      return std::unexpected(
          failure("managed_path_conflict", "the running toolkit is not the managed Linux toolkit", 3));
    }
  } else if (!present) {
    // Only ENOENT proves the path vacant. After another error, such as EACCES, something may be
    // there, so nothing is written.
    if (inspect_errno != ENOENT) {
      return std::unexpected(failure("managed_cli_read_failed", std::strerror(inspect_errno), 1));
    }
    copy_needed = true;
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        failure("managed_path_conflict",
                "the managed toolkit path " + toolkit + " exists and is not a regular file; it was not modified", 3));
  } else if (existing && existing->owner == InstallOwner::LinuxAppimage &&
             paths_resolve_equal(existing->executable_path, toolkit)) {
    // The owner record claims this path, so the file may be replaced; equal contents make the copy
    // unnecessary.
    copy_needed = !file_matches_sha256(toolkit, running_toolkit);
  } else if (!existing && file_matches_sha256(toolkit, running_toolkit)) {
    // The very toolkit this program would copy, left unclaimed (an uninstall
    // whose finalizer stopped after the owner record went): taken back as
    // it is, so that relaunching and retrying the uninstall can finish it.
    copy_needed = false;
  } else if (!paths_resolve_equal(toolkit, running_toolkit)) {
    // Reached for a file that no matching record claims and that is not the running program. When
    // it is the running program, the chain ends without an error and the file is registered where
    // it stands.
    return std::unexpected(failure(
        "managed_path_conflict",
        "the managed toolkit path " + toolkit + " exists and no owner record claims it; it was not modified", 3));
  }

  const ToolkitBuild build = this_toolkit_build();
  InstallationRecord record;
  record.owner = InstallOwner::LinuxAppimage;
  record.channel = "stable";
  record.version = build.version;
  record.build_sha = build.build_sha;
  record.executable_path = toolkit;
  record.install_root = root;
  // Carried over because the new record replaces the stored one whole; without this, a repeated
  // registration would lose the noted profiles and the previous installation.
  if (existing && existing->owner == InstallOwner::LinuxAppimage) {
    record.path_profiles = existing->path_profiles;
    record.previous_installation = existing->previous_installation;
  }
  // When the records are the same, the store step and the record rollback are both skipped.
  const bool record_changed = !existing || !same_installation_record(*existing, record);

  std::optional<ToolkitActivation> activation;
  const auto copy = [&]() -> std::expected<void, InstallerError> {
    // `activation` stays empty when nothing is copied, which turns the later undo and backup
    // removal into no-ops.
    if (!copy_needed) return {};
    if (auto error = injected(fault, "copy")) return std::unexpected(failure("managed_cli_write_failed", *error, 1));
    auto copied = install_managed_toolkit_copy(running_toolkit, root, toolkit);
    if (!copied) return std::unexpected(failure("managed_cli_write_failed", copied.error(), 1));
    activation = std::move(*copied);
    return {};
  };
  // Returns the error text, or nothing on success, so a true result at the call sites means
  // failure.
  const auto store = [&]() -> std::optional<std::string> {
    if (!record_changed) return std::nullopt;
    if (auto error = injected(fault, "record")) return error;
    if (auto stored = store_installation_record(record_path, record, 0700, 0600, false); !stored) {
      return display_install_ownership_error(stored.error());
    }
    return std::nullopt;
  };
  const auto keep_copy = [&]() {
    if (!activation) return;
    // A backup that cannot be removed is a warning, because the registration already stands by
    // then.
    if (auto discarded = discard_toolkit_backup(*activation); !discarded) {
      result.warnings.push_back("could not remove the managed CLI backup: " + discarded.error());
    }
  };
  result.changed = record_changed || copy_needed;

  // A standalone toolkit that no migration has handed over keeps PATH.
  const std::string standalone = standalone_executable(state);
  if (regular_no_follow(standalone) && !paths_resolve_equal(standalone, toolkit) && !record.previous_installation) {
    result.state = "deferred";
    result.message = "a standalone installation is active; exposure is unchanged until the migration is confirmed";
    result.standalone_owner_detected = true;
    // Without a record nothing has been claimed yet, so the machine is left as it is and the
    // planned change is reported as not made.
    if (!existing) {
      result.changed = false;
      return result;
    }
    // An existing record is the AppImage's own here, since other owners returned earlier. Its copy
    // and record are still refreshed, but the link and the shell profile are left alone.
    if (auto copied = copy(); !copied) return std::unexpected(copied.error());
    if (auto error = store()) {
      return std::unexpected(failure("owner_record_write_failed", *error + undo_copy(activation), 1));
    }
    keep_copy();
    return result;
  }

  // The profile edits are worked out before the first write, so a failure here needs no rollback;
  // they are committed as the last step.
  auto plan = ensure_path_profile_block(record);
  if (!plan) return std::unexpected(plan.error());
  if (auto copied = copy(); !copied) return std::unexpected(copied.error());
  // The link follows the copy so that it points at the new program, and precedes the record so
  // that a link conflict leaves the record untouched.
  auto link = install_cli_path_link(plan->link_path, toolkit, record);
  if (!link) return std::unexpected(failure("exposure_conflict", link.error() + undo_copy(activation), 3));
  if (auto error = store()) {
    (void)remove_file_or_dir(*link);
    return std::unexpected(failure("owner_record_write_failed", *error + undo_copy(activation), 1));
  }
  std::optional<std::string> profile_error = injected(fault, "profile");
  if (!profile_error) {
    if (auto committed = commit_planned_file_changes(plan->profile_edits.changes); !committed) {
      profile_error = committed.error().to_string();
    }
  }
  if (profile_error) {
    std::string message = "could not write the PATH profile block: " + *profile_error;
    (void)remove_file_or_dir(*link);
    // Only a record written in this run is put back. `existing` is the value read under the lock
    // and may be empty when there was no record.
    if (record_changed) {
      if (auto restored = commit_installation_record(record_path, existing); !restored) {
        message += " ; owner-record rollback failed: " + restored.error();
      }
    }
    message += undo_copy(activation);
    return std::unexpected(failure("exposure_profile_write_failed", message, 1));
  }
  // The backup goes only after the last step that can fail, since each rollback above needs it.
  keep_copy();
  result.state = "healthy";
  result.link = plan->link_path;
  // Reported only when the plan held edits, so a profile that already had the block is not named
  // as added.
  if (plan->profile && !plan->profile_edits.changes.empty()) result.path_profile = plan->profile;
  return result;
}

}  // namespace qm
