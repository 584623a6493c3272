/*
 * Plans and carries out the hand-over of a machine from one toolkit installation to another.
 * plan_owner_migration reads the active and the user record, lets decide choose one action, and
 * drops that action when the record or the ledger shows the hand-over already done.
 * migrate_installation_owner sends the action to one of three routines, each of which reads the
 * records again and refuses if they differ from the plan. They set the command link before the
 * record or ledger, and undo finished steps when a later one fails. Package hand-overs are noted
 * in the user's migration ledger, the others in the owner record itself.
 */
#include "core/install/owner_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/install/managed_copy.hpp"
#include "core/install/owner_proofs.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// One hook for the whole process, kept in a function so that it is constructed at first use.
ScopedMigrationFaults::Hook& fault_hook() {
  static ScopedMigrationFaults::Hook hook;
  return hook;
}

// Without a hook no step fails; with one, the step fails when the hook answers true for its name.
bool injected(std::string_view step) { return fault_hook() && fault_hook()(step); }

constexpr std::string_view kInjected = "injected migration failure";

bool is_package_owner(InstallOwner owner) { return owner == InstallOwner::LinuxDeb || owner == InstallOwner::LinuxRpm; }

MigrationFailure failure(std::string_view code, std::string message) {
  return MigrationFailure{std::string(code), std::move(message)};
}

constexpr std::string_view kRecordChanged =
    "the installation owner record changed after planning; run 'quillmesh setup plan' again";

// Both paths come from resolve_fully, so they can be compared as plain strings with other resolved
// paths.
struct Standalone {
  std::string executable;
  std::string root;
};

// The standalone copy under the state directory, when it is there and (for
// owners other than a system package) not the running program.
std::optional<Standalone> find_standalone(const std::string& state, const std::optional<InstallationRecord>& active,
                                          const std::optional<std::string>& running) {
  auto exe = resolve_fully(standalone_executable(state));
  if (!exe || !is_regular_file_followed(*exe)) return std::nullopt;
  auto root = resolve_fully(standalone_install_root(state));
  if (!root) return std::nullopt;
  const bool package = active && is_package_owner(active->owner);
  // Under a package owner the running program may itself be the copy that is to be handed over, so
  // it is not ruled out there.
  if (!package && running && *exe == *running) return std::nullopt;
  return Standalone{*exe, *root};
}

// Checks the user command link before a system-package hand-over; the
// blocked reason, or none when the link is absent or already ours.
std::optional<std::string> command_link_blocker(const std::string& layout_exe, const std::string& package_exe) {
  const std::string link = local_bin_cli_link();
  const std::string shown = lossy_utf8(link);
  struct stat st {};
  // lstat sees the link itself, so a dangling link is still examined instead of being taken for
  // absent.
  if (::lstat(link.c_str(), &st) != 0) {
    // Saved before the message is built, since string work may change errno.
    const int code = errno;
    if (code == ENOENT) return std::nullopt;
    return "the PATH entry " + shown + " cannot be inspected: " + std::strerror(code) + "; it was not modified";
  }
  if (!S_ISLNK(st.st_mode)) return "the PATH entry " + shown + " is not an Quillmesh-owned link; it was not modified";
  auto target = link_target_from_dir(link);
  if (!target) return "the PATH entry " + shown + " cannot be inspected: " + target.error() + "; it was not modified";
  auto resolved_target = resolve_fully(*target);
  auto resolved_layout = resolve_fully(layout_exe);
  auto resolved_package = resolve_fully(package_exe);
  // A link that resolves must lead to the old layout's executable or to the package's; one match
  // is enough.
  if (resolved_target) {
    if ((resolved_layout && *resolved_layout == *resolved_target) ||
        (resolved_package && *resolved_package == *resolved_target)) {
      return std::nullopt;
    }
  } else if (!resolved_layout || !resolved_package) {
    // A dangling link cannot be compared. It passes when the layout or the package executable does
    // not resolve either; when both resolve, it is reported as foreign.
    return std::nullopt;
  }
  return "the PATH entry " + shown + " points to an installation this migration does not own; it was not modified";
}

// Chooses the action without changing anything. The cases are tried in order: no active record, a
// package owner, a standalone owner, then the remaining owners. `user` matters only in the package
// case, where the active record and the user's own record can describe different installations.
OwnerMigrationAction decide(const std::string& state, const std::optional<InstallationRecord>& active,
                            const std::optional<InstallationRecord>& user, const std::optional<std::string>& running) {
  const auto standalone = find_standalone(state, active, running);
  if (!active) {
    if (!standalone) return NoMigration{};
    auto location = current_toolkit_location(standalone->executable, standalone->root);
    if (!location) return BlockedMigration{location.error()};
    // An empty location means that the program does not run as an AppImage, so there is no new
    // owner to hand the standalone copy to.
    if (!*location) {
      return BlockedMigration{
          "a standalone installation exists, but the running toolkit cannot prove an installed application owner; "
          "nothing can be migrated"};
    }
    // The last member is the record to be replaced. It is empty here, so the migration later
    // insists that there is still no record on disk.
    return AdoptApplicationOwner{(*location)->target,    (*location)->record, (*location)->appimage_path,
                                 standalone->executable, standalone->root,    std::nullopt};
  }
  const InstallationRecord& a = *active;
  if (is_package_owner(a.owner)) {
    const bool user_migratable =
        user && (user->owner == InstallOwner::LinuxAppimage || user->owner == InstallOwner::Standalone);
    // These exits come before the ownership proof, so a package with nothing to hand over is not
    // reported as blocked when the proof fails.
    if (!user && !standalone) return NoMigration{};
    if (user && !user_migratable && !standalone) return NoMigration{};
    if (auto proven = prove_system_package_owner(a); !proven) return BlockedMigration{proven.error().message};
    ManagedToolkitLayout layout;
    // A user record decides the layout when there is one; the standalone copy found on disk is
    // used only without it.
    if (user) {
      if (!user_migratable) return NoMigration{};
      auto managed = managed_root_layout(*user);
      if (!managed) return BlockedMigration{managed.error().message};
      layout = *managed;
    } else {
      if (auto proven = verify_standalone_layout(standalone->executable, standalone->root, true); !proven) {
        return BlockedMigration{proven.error().message};
      }
      layout = ManagedToolkitLayout{standalone->executable, standalone->root, local_bin_link_to(standalone->executable),
                                    InstallOwner::Standalone};
    }
    // The command link is checked while planning, so a foreign link shows up as a blocked plan
    // before anything is written.
    if (auto blocker = command_link_blocker(layout.executable, a.executable_path)) return BlockedMigration{*blocker};
    return ReplaceBySystemPackage{layout, a, user};
  }
  if (a.owner == InstallOwner::Standalone) {
    if (running) {
      // The recorded standalone program is the one running, so there is no other owner to move to.
      if (auto exe = resolve_fully(a.executable_path); exe && *exe == *running) return NoMigration{};
    }
    auto location = current_toolkit_location(a.executable_path, a.install_root);
    if (!location) return BlockedMigration{location.error()};
    if (!*location) {
      return BlockedMigration{
          "a standalone installation owns this machine's owner record, and the running toolkit has no registered "
          "installation owner to migrate to"};
    }
    // The record may spell its paths through links, so they are resolved first; the same resolved
    // paths then go into the action.
    const std::string exe = canonical_or_given(a.executable_path);
    const std::string root = canonical_or_given(a.install_root);
    if (!verify_standalone_layout(exe, root, false)) {
      return BlockedMigration{
          "the standalone owner record does not identify the managed toolkit layout; nothing can be migrated"};
    }
    // The migration rewrites only the record in the state directory, so the active record must be
    // that one.
    if (!owner_record_matches(state, a)) {
      return BlockedMigration{
          "the standalone owner record is not the user-scope record; the application cannot replace it"};
    }
    return AdoptApplicationOwner{(*location)->target, (*location)->record, (*location)->appimage_path, exe, root, a};
  }
  // A noted previous installation means that this hand-over was already recorded, and the
  // standalone copy found on disk needs no action.
  if (standalone && !a.previous_installation) {
    // Here the active record already names the standalone copy, which cannot become its own
    // previous installation.
    if (auto exe = resolve_fully(a.executable_path); exe && *exe == standalone->executable) return NoMigration{};
    if (owner_record_matches(state, a)) {
      return RecordPreviousInstallation{a, standalone->executable, standalone->root};
    }
    return BlockedMigration{"the active owner is not a user-scope record that setup can replace"};
  }
  return NoMigration{};
}

// A missing key, a value that is not a string and an empty string all give an empty result, so
// callers can test for emptiness alone.
std::string ledger_text(const json::Object& ledger, std::string_view key) {
  const auto* value = ledger.find(key);
  if (value == nullptr) return {};
  const auto text = value->if_string();
  return text ? std::string(*text) : std::string();
}

// Unlike ledger_text, this keeps a missing value apart from an empty one: a missing key does not
// match even an empty `expected`.
bool ledger_has_text(const json::Object& ledger, std::string_view key, std::string_view expected) {
  const auto* value = ledger.find(key);
  const auto text = value != nullptr ? value->if_string() : std::nullopt;
  return text && *text == expected;
}

bool confirmed_by_ledger(const std::optional<InstallationRecord>& active, const OwnerMigrationAction& action) {
  auto ledger = read_json_object(migration_ledger_path());
  if (!ledger) return false;
  // First way to be confirmed: the ledger names exactly the layout and the package that the plan
  // would hand over.
  if (const auto* package = std::get_if<ReplaceBySystemPackage>(&action)) {
    const auto& layout = package->layout;
    if (ledger_has_text(*ledger, "previous_owner", install_owner_text(layout.owner)) &&
        ledger_has_text(*ledger, "executable_path", layout.executable) &&
        ledger_has_text(*ledger, "install_root", layout.install_root) &&
        ledger_has_text(*ledger, "active_owner", install_owner_text(package->package_owner.owner)) &&
        ledger_active_path_is(*ledger, package->package_owner.executable_path)) {
      return true;
    }
  }
  // Second way, whatever action was planned: the ledger names the active package and a complete
  // previous installation. For a Debian package with previous owner "standalone" and both paths
  // filled in, this holds even if the old files can no longer be found.
  if (active && is_package_owner(active->owner)) {
    const std::string previous = ledger_text(*ledger, "previous_owner");
    return !ledger_text(*ledger, "executable_path").empty() && !ledger_text(*ledger, "install_root").empty() &&
           ledger_has_text(*ledger, "active_owner", install_owner_text(active->owner)) &&
           ledger_active_path_is(*ledger, active->executable_path) &&
           (previous == "linux-appimage" || previous == "standalone");
  }
  return false;
}

}  // namespace

// The earlier hook is moved out before the body installs the new one, so scopes can be nested if
// they end in reverse order.
ScopedMigrationFaults::ScopedMigrationFaults(Hook fail) : m_previous(std::move(fault_hook())) {
  fault_hook() = std::move(fail);
}

ScopedMigrationFaults::~ScopedMigrationFaults() { fault_hook() = std::move(m_previous); }

// Has three outcomes: an error when the location cannot be worked out, an empty value when the
// program is not an AppImage, and otherwise the new owner record with the AppImage it came from.
std::expected<std::optional<ToolkitLocation>, std::string> current_toolkit_location(
    const std::string& standalone_executable_path, const std::string& standalone_root) {
  // The AppImage runtime sets APPIMAGE; unset and empty both mean that this is not such a run.
  if (auto appimage = env_var("APPIMAGE"); !appimage || appimage->empty()) return std::optional<ToolkitLocation>{};
  auto running = running_toolkit_path();
  if (!running) return std::unexpected(running.error());
  auto tray_root = tray_opt_dir();
  if (!tray_root) return std::unexpected(tray_root.error());
  const std::string& managed = *tray_root;
  // Overlap is tested in both directions. With a standalone root of /home/u/q and a managed root
  // of /home/u/q/opt the second test refuses, because removing the old tree would take the new one
  // with it.
  if (path_lies_under(standalone_executable_path, managed) || path_lies_under(managed, standalone_root) ||
      path_lies_under(standalone_root, managed)) {
    return std::unexpected(
        std::string("the AppImage managed root overlaps the standalone installation; nothing can be migrated"));
  }
  const ToolkitBuild build = this_toolkit_build();
  InstallationRecord record;
  record.schema = 1;
  record.owner = InstallOwner::LinuxAppimage;
  record.channel = "stable";
  record.version = build.version;
  record.build_sha = build.build_sha;
  record.executable_path = join_path(managed, "quillmesh");
  record.install_root = managed;
  return ToolkitLocation{AdoptApplicationOwner::Target::ManagedAppImage, std::move(record), running->appimage};
}

OwnerMigrationPlan plan_owner_migration() {
  OwnerMigrationPlan plan;
  const std::string state = state_dir_or_dot();
  auto active = read_installation_record(state);
  // The user record is loaded separately because the active one may belong to a system package.
  auto user = load_installation_record(owner_record_path(state));
  if (!active || !user) {
    // When both reads fail, the error of the active record is the one kept. No action is decided
    // from a record that could not be read.
    plan.read_error = display_install_ownership_error(!active ? active.error() : user.error());
    return plan;
  }
  plan.action = decide(state, *active, *user, running_program_path());
  bool confirmed = false;
  // Without a record, or under a package owner, the proof of a finished hand-over lies in the
  // ledger. Other owners carry it as the previous installation in their record.
  if (!*active || is_package_owner((*active)->owner)) {
    confirmed = confirmed_by_ledger(*active, plan.action);
  } else {
    confirmed = (*active)->previous_installation.has_value();
  }
  if (confirmed) {
    // Confirmation overrides the decided action, a blocked one included, so a finished hand-over
    // is not offered again.
    plan.action = NoMigration{};
    plan.confirmed = true;
    plan.standalone_owner_detected = false;
  } else {
    // A blocked action also counts as detected; only the absence of an action clears the flag.
    plan.standalone_owner_detected = !std::holds_alternative<NoMigration>(plan.action);
  }
  return plan;
}

std::optional<std::string> owner_migration_note(const OwnerMigrationPlan& plan) {
  // The reason of a blocked plan comes first; the read error is returned for all other actions.
  if (const auto* blocked = std::get_if<BlockedMigration>(&plan.action)) return blocked->message;
  return plan.read_error;
}

bool owner_migration_pending(const OwnerMigrationPlan& plan) {
  // A blocked hand-over is pending too: the plan shows it, and an apply that
  // accepts it fails with the reason instead of reporting nothing done.
  return plan.standalone_owner_detected && !std::holds_alternative<NoMigration>(plan.action);
}

bool is_system_package_migration(const OwnerMigrationPlan& plan) {
  return std::holds_alternative<ReplaceBySystemPackage>(plan.action);
}

std::optional<std::string> local_bin_link_to(const std::string& executable) {
  return command_link_to_executable(executable);
}

bool differs_from_local_bin_link(const std::string& path) { return !same_path_lexically(path, local_bin_cli_link()); }

// Compares the first 16 characters of the token's SHA-256 hex digest, that is 64 of its 256 bits.
// A fingerprint of another length is turned down before anything is hashed.
bool token_fingerprint_matches(std::string_view fingerprint, std::string token) {
  if (fingerprint.size() != 16) return false;
  const std::string digest = sha256_hex(token);
  return digest.compare(0, 16, fingerprint) == 0;
}

bool ledger_active_path_is(const json::Object& ledger, std::string_view path) {
  return ledger_has_text(ledger, "active_executable_path", path);
}

std::string canonical_or_given(const std::string& path) {
  auto resolved = resolve_fully(path);
  // A path that does not resolve, for instance because it is gone, is returned unchanged, so the
  // result may not be canonical.
  return resolved ? *resolved : path;
}

MigrationFailure user_owner_record_unreadable(const InstallOwnershipError& error) {
  return failure("migration_record_unreadable",
                 "could not read the user installation owner record: " + display_install_ownership_error(error));
}

std::string staged_toolkit_failure_text(const std::optional<std::string>& rollback_error) {
  return with_rollback_failure("the staged AppImage toolkit failed its version health check", rollback_error);
}

std::string with_rollback_failure(const std::string& failure_text, const std::optional<std::string>& rollback_error) {
  if (!rollback_error) return failure_text;
  // The first failure leads and the rollback error follows it: "A" and "B" give "A; managed CLI
  // rollback failed: B".
  return failure_text + "; managed CLI rollback failed: " + *rollback_error;
}

std::string migration_ledger_path() { return join_path(state_dir_or_dot(), "migration.json"); }

namespace {

using MigrationResult = std::expected<std::string, MigrationFailure>;

PreviousInstallation standalone_previous(const std::string& executable, const std::string& root) {
  return PreviousInstallation{InstallOwner::Standalone, executable, root, command_link_to_executable(executable)};
}

// Loads installation.json of the state directory and checks it against the
// record seen at planning (`require_present`: it must exist and be equal).
std::expected<void, MigrationFailure> check_planned_record(const std::string& state,
                                                           const std::optional<InstallationRecord>& planned,
                                                           bool require_present) {
  auto loaded = load_installation_record(owner_record_path(state));
  if (!loaded) {
    return std::unexpected(failure("migration_record_unreadable", "could not read the installation owner record: " +
                                                                      display_install_ownership_error(loaded.error())));
  }
  // Two absent records agree only when presence is not required, and two present ones must be
  // equal. A record on one side alone counts as changed, whether it has appeared or vanished.
  const bool same = (!*loaded && !planned && !require_present) ||
                    (*loaded && planned && same_installation_record(**loaded, *planned));
  if (!same) return std::unexpected(failure("migration_record_changed", std::string(kRecordChanged)));
  return {};
}

void drop_link(const std::optional<LinkInstallOutcome>& link) {
  // The result is dropped because the caller is already returning the error that led here.
  if (link) (void)remove_file_or_dir(*link);
}

// Records the standalone installation as the previous one of `base` and
// writes it (the same-owner and replace-owner hand-overs).
MigrationResult adopt_standalone(const InstallationRecord& base, const std::optional<InstallationRecord>& planned,
                                 const std::string& executable, const std::string& root, bool require_present) {
  // The layout and the planned record are both checked before the first write, so a refusal leaves
  // nothing to undo.
  QM_TRY(verify_standalone_layout(executable, root, false));
  const std::string state = state_dir_or_dot();
  QM_TRY(check_planned_record(state, planned, require_present));
  // The owner and its paths stay those of `base`; only the previous installation is replaced.
  InstallationRecord record = base;
  record.previous_installation = standalone_previous(executable, root);
  // The link is set before the record is written. If the record fails, dropping the link is the
  // whole rollback.
  auto exposed = expose_managed_toolkit(record);
  if (!exposed) return std::unexpected(exposed.error());
  auto written = injected("record_write") ? std::expected<void, std::string>(std::unexpected(std::string(kInjected)))
                                          : commit_installation_record(owner_record_path(state), record);
  if (!written) {
    drop_link(*exposed);
    return std::unexpected(failure("migration_record_write_failed", written.error()));
  }
  return std::string(kPreviousOwnerUninstallCommand);
}

// Undoes the managed copy's activation; the rollback error text, if any.
std::optional<std::string> undo_activation(const std::optional<ToolkitActivation>& activation) {
  // No activation means nothing was copied, and that counts as a successful undo.
  if (!activation) return std::nullopt;
  if (injected("undo")) return std::string(kInjected);
  auto undone = undo_toolkit_activation(*activation);
  if (!undone) return undone.error();
  return std::nullopt;
}

// Runs in a fixed order: checks, lock, record check, profile plan, copy, version probe, link,
// record, profile. Steps up to the profile plan alter neither the toolkit, the link nor the
// record, so they return directly; later failures undo what has been done so far.
MigrationResult adopt_appimage(const AdoptApplicationOwner& plan) {
  QM_TRY(verify_standalone_layout(plan.standalone_executable, plan.standalone_root, false));
  auto running = running_toolkit_path();
  if (!running) return std::unexpected(failure("migration_owner_unproven", running.error()));
  // The copy is taken from the running AppImage, so it must be the file that the plan was made
  // for.
  if (!plan.appimage_path || !same_path_lexically(running->appimage, *plan.appimage_path)) {
    return std::unexpected(
        failure("migration_owner_changed",
                "the running AppImage toolkit changed after planning; run 'quillmesh setup plan' again"));
  }
  // For a plan from current_toolkit_location this is the tray root that the registration locks as
  // well, so the two cannot interleave. The record is read after this point for that reason.
  auto lock = acquire_register_lock(plan.new_owner.install_root);
  if (!lock) {
    return std::unexpected(failure("managed_root_unavailable", "could not prepare the managed root: " + lock.error()));
  }
  const std::string root = canonical_or_given(plan.new_owner.install_root);
  const std::string state = state_dir_or_dot();
  const std::string record_path = owner_record_path(state);
  auto on_disk = load_installation_record(record_path);
  if (!on_disk) {
    return std::unexpected(
        failure("migration_record_unreadable",
                "could not read the installation owner record: " + display_install_ownership_error(on_disk.error())));
  }
  // The same rule as in check_planned_record without required presence: both absent, or both
  // present and equal.
  const bool unchanged =
      (!*on_disk && !plan.replaced_record) ||
      (*on_disk && plan.replaced_record && same_installation_record(**on_disk, *plan.replaced_record));
  if (!unchanged) return std::unexpected(failure("migration_record_changed", std::string(kRecordChanged)));

  InstallationRecord record = plan.new_owner;
  // The planned paths used the root as given. They are rebuilt from the resolved root so that the
  // record, the copy and the link agree.
  record.install_root = root;
  record.executable_path = join_path(root, "quillmesh");
  record.previous_installation = standalone_previous(plan.standalone_executable, plan.standalone_root);

  auto exposure = ensure_path_profile_block(record);
  if (!exposure) return std::unexpected(failure(exposure.error().code, exposure.error().message));
  // The record names the profile before the block is written there, because the profile is
  // committed last; if that commit fails, the old record is put back.
  record.path_profiles.clear();
  if (exposure->profile) record.path_profiles.push_back(*exposure->profile);

  // A reference into `record`, so the executable path must not be reassigned from here on.
  const std::string& managed = record.executable_path;
  bool already_there = false;
  struct stat st {};
  if (::lstat(managed.c_str(), &st) == 0) {
    const std::string shown = lossy_utf8(managed);
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          failure("managed_path_conflict",
                  "the managed toolkit path " + shown + " exists and is not a regular file; it was not modified"));
    }
    // Equal contents are left in place without a copy, and a later rollback will not remove a file
    // that this run did not put there.
    already_there = file_matches_sha256(managed, running->appimage);
    const bool interrupted_appimage = *on_disk && (*on_disk)->owner == InstallOwner::LinuxAppimage &&
                                      paths_resolve_equal((*on_disk)->executable_path, managed);
    // Different contents are replaced only when the stored record names this very path as the
    // AppImage's; otherwise the file may belong to someone else.
    if (!already_there && !interrupted_appimage) {
      return std::unexpected(failure("managed_path_conflict",
                                     "the managed toolkit path " + shown +
                                         " exists and cannot be proven as an interrupted AppImage migration; it was "
                                         "not modified"));
    }
  } else if (const int code = errno; code != ENOENT) {
    // ENOENT falls through to the copy, as the path is vacant. With another error it is unknown
    // what is there, so nothing is written.
    return std::unexpected(failure("managed_cli_read_failed",
                                   IoError::from_errno(code, "could not inspect " + lossy_utf8(managed)).message));
  }

  std::optional<ToolkitActivation> activation;
  if (!already_there) {
    if (injected("copy")) {
      return std::unexpected(
          failure("managed_cli_write_failed", "could not stage the managed toolkit copy: " + std::string(kInjected)));
    }
    auto copied = install_managed_toolkit_copy(running->appimage, root, managed);
    if (!copied) return std::unexpected(failure("managed_cli_write_failed", copied.error()));
    activation = *copied;
  }

  // Probed at its final path, but before it is linked or recorded. A copy that does not report the
  // expected version and build needs no more than its activation undone.
  if (!probe_toolkit_version(managed, record.version, record.build_sha)) {
    return std::unexpected(
        failure("migration_candidate_unhealthy", staged_toolkit_failure_text(undo_activation(activation))));
  }

  auto link = install_cli_path_link(local_bin_cli_link(), managed, record);
  if (!link) {
    return std::unexpected(
        failure("migration_exposure_conflict", with_rollback_failure(link.error(), undo_activation(activation))));
  }

  // Both branches must have the same type, so the injected failure is built as the result that the
  // real write returns.
  auto written = injected("record_write") ? std::expected<void, std::string>(std::unexpected(std::string(kInjected)))
                                          : commit_installation_record(record_path, record);
  if (!written) {
    // The link goes before the copy is undone, so it does not stay behind pointing at a removed or
    // older program.
    drop_link(*link);
    return std::unexpected(
        failure("migration_record_write_failed", with_rollback_failure(written.error(), undo_activation(activation))));
  }

  std::optional<std::string> commit_error;
  if (injected("profile_commit")) {
    commit_error = std::string(kInjected);
  } else if (auto committed = commit_planned_file_changes(exposure->profile_edits.changes); !committed) {
    commit_error = committed.error().to_string();
  }
  if (commit_error) {
    std::string message = "could not write the PATH profile block: " + *commit_error;
    // `on_disk` is the value read under the lock and may be empty if there was no record. A failed
    // restore is added to the message, and the rollback still goes on to the link and the copy.
    if (auto restored = commit_installation_record(record_path, *on_disk); !restored) {
      message += "; owner-record rollback failed: " + restored.error();
    }
    drop_link(*link);
    return std::unexpected(
        failure("exposure_profile_write_failed", with_rollback_failure(message, undo_activation(activation))));
  }

  // From here nothing can fail any more, so the backup is not needed; a failure to delete it does
  // not turn the finished migration into an error.
  if (activation) (void)discard_toolkit_backup(*activation);
  return std::string(kPreviousOwnerUninstallCommand);
}

// The key names are a contract with confirmed_by_ledger and owned_installation_paths, which look
// them up as text. Renaming one here would make a finished hand-over look unconfirmed.
json::Object ledger_object(const InstallationRecord& system, const PreviousInstallation& previous) {
  json::Object ledger;
  ledger.push_back("schema", json::Value(1));
  ledger.push_back("active_owner", std::string(install_owner_text(system.owner)));
  ledger.push_back("active_executable_path", system.executable_path);
  ledger.push_back("previous_owner", std::string(install_owner_text(previous.owner)));
  ledger.push_back("executable_path", previous.executable_path);
  ledger.push_back("install_root", previous.install_root);
  // Left out when there was no command link; owned_installation_paths reads a missing key as no
  // entry.
  if (previous.path_entry) ledger.push_back("path_entry", *previous.path_entry);
  ledger.push_back("recorded_at", utc_now_text());
  return ledger;
}

// Leaves the package's own record as it is: the hand-over consists of the command link and the
// ledger. Ownership, both records and the old layout are proven again first, since they may have
// changed after planning.
MigrationResult system_package(const ReplaceBySystemPackage& plan) {
  QM_TRY(prove_system_package_owner(plan.package_owner));
  const std::string state = state_dir_or_dot();
  auto active = read_installation_record(state);
  if (!active) {
    return std::unexpected(failure(
        "migration_record_unreadable",
        "could not read the system installation owner record: " + display_install_ownership_error(active.error())));
  }
  if (!*active || !same_installation_record(**active, plan.package_owner)) {
    return std::unexpected(
        failure("migration_record_changed",
                "the system installation owner record changed after planning; run 'quillmesh setup plan' again"));
  }
  auto user = load_installation_record(owner_record_path(state));
  if (!user) return std::unexpected(user_owner_record_unreadable(user.error()));
  const PreviousInstallation previous{plan.layout.owner, plan.layout.executable, plan.layout.install_root,
                                      plan.layout.command_link};
  // No user record then or now, so the files themselves must prove the previous installation,
  // which is possible only for the standalone layout.
  if (!*user && !plan.user_owner) {
    if (previous.owner != InstallOwner::Standalone) {
      return std::unexpected(failure("migration_owner_unproven",
                                     "the user-local installation can no longer be proven; nothing was migrated"));
    }
    QM_TRY(verify_standalone_layout(previous.executable_path, previous.install_root, true));
  } else if (*user && plan.user_owner && same_installation_record(**user, *plan.user_owner)) {
    // An equal record does not prove equal files or links, so the layout is derived again and
    // compared as a whole.
    auto layout = managed_root_layout(**user);
    if (!layout) return std::unexpected(layout.error());
    if (!(*layout == plan.layout)) {
      return std::unexpected(
          failure("migration_record_changed",
                  "the user-local installation changed after planning; run 'quillmesh setup plan' again"));
    }
  } else {
    // Covers a user record that appeared, vanished or was edited after the plan was made.
    return std::unexpected(
        failure("migration_record_changed",
                "the user installation owner record changed after planning; run 'quillmesh setup plan' again"));
  }
  std::optional<LinkInstallOutcome> link;
  // Without an old command link there is nothing to redirect, and `link` stays empty so that
  // drop_link does nothing.
  if (previous.path_entry) {
    // A working copy that tells the link step which installation is being replaced; it is not
    // stored.
    InstallationRecord exposed = plan.package_owner;
    exposed.previous_installation = previous;
    auto outcome = expose_managed_toolkit(exposed);
    if (!outcome) return std::unexpected(outcome.error());
    link = *outcome;
  }
  // The ledger comes last because it marks the hand-over as confirmed. Written earlier, it could
  // hide a migration whose link step had failed.
  auto written = injected("ledger_write")
                     ? IoResult<void>(std::unexpected(IoError::with_message(EIO, std::string(kInjected))))
                     : write_json_atomic(migration_ledger_path(), ledger_object(plan.package_owner, previous));
  if (!written) {
    drop_link(link);
    return std::unexpected(failure("migration_ledger_write_failed",
                                   "could not write the per-user migration ledger: " + written.error().message));
  }
  return std::string(kPreviousOwnerUninstallCommand);
}

}  // namespace

// Sends the planned action to its routine. Success returns the command that uninstalls the
// previous owner; the old files are not removed here.
std::expected<std::string, MigrationFailure> migrate_installation_owner(const OwnerMigrationPlan& plan) {
  if (const auto* adopt = std::get_if<AdoptApplicationOwner>(&plan.action)) {
    if (adopt->target == AdoptApplicationOwner::Target::ManagedAppImage) return adopt_appimage(*adopt);
    // The replaced record may be empty here, so absence on disk is accepted when the plan saw
    // none.
    return adopt_standalone(adopt->new_owner, adopt->replaced_record, adopt->standalone_executable,
                            adopt->standalone_root, false);
  }
  if (const auto* record = std::get_if<RecordPreviousInstallation>(&plan.action)) {
    // The active record serves as the base and as the expected state on disk, where it must still
    // be present.
    return adopt_standalone(record->active_owner, record->active_owner, record->standalone_executable,
                            record->standalone_root, true);
  }
  if (const auto* package = std::get_if<ReplaceBySystemPackage>(&plan.action)) return system_package(*package);
  if (const auto* blocked = std::get_if<BlockedMigration>(&plan.action)) {
    // A blocked plan fails with the reason found at planning, so accepting it does not pass for
    // success.
    return std::unexpected(failure("migration_owner_unproven", blocked->message));
  }
  return std::unexpected(failure("migration_owner_unproven", "no owner migration is pending; nothing was migrated"));
}

}  // namespace qm
