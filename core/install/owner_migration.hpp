// Owner migration: deciding whether a user-local toolkit installation should
// be handed to an installed owner (planning, read-only), and carrying that
// hand-over out with rollback (`migrate_installation_owner`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

// Where the user-scope toolkit that is being replaced lives.
struct ManagedToolkitLayout {
  std::string executable;
  std::string install_root;
  std::optional<std::string> command_link;  // ~/.local/bin/quillmesh when it links to `executable`
  InstallOwner owner = InstallOwner::Standalone;
  friend bool operator==(const ManagedToolkitLayout&, const ManagedToolkitLayout&) = default;
};

// The layout as the owner proofs name it.
using ManagedLayout = ManagedToolkitLayout;

// Nothing to migrate.
struct NoMigration {
  friend bool operator==(const NoMigration&, const NoMigration&) = default;
};

// The application the toolkit runs from takes over the standalone installation.
struct AdoptApplicationOwner {
  enum class Target : std::uint8_t { MacAppBundle, ManagedAppImage };
  Target target = Target::ManagedAppImage;
  InstallationRecord new_owner;
  std::optional<std::string> appimage_path;  // ManagedAppImage only
  std::string standalone_executable;
  std::string standalone_root;
  std::optional<InstallationRecord> replaced_record;  // the standalone record being replaced
};

// An installed owner record exists; the standalone copy becomes its previous installation.
struct RecordPreviousInstallation {
  InstallationRecord active_owner;
  std::string standalone_executable;
  std::string standalone_root;
};

// A system package owns the toolkit; the user-scope installation becomes its previous one.
struct ReplaceBySystemPackage {
  ManagedToolkitLayout layout;
  InstallationRecord package_owner;
  std::optional<InstallationRecord> user_owner;
};

// A migration would be needed but cannot be proven safe.
struct BlockedMigration {
  std::string message;
  friend bool operator==(const BlockedMigration&, const BlockedMigration&) = default;
};

using OwnerMigrationAction = std::variant<NoMigration, AdoptApplicationOwner, RecordPreviousInstallation,
                                          ReplaceBySystemPackage, BlockedMigration>;

struct OwnerMigrationPlan {
  OwnerMigrationAction action;
  std::optional<std::string> read_error;  // display text of an owner-record read error
  bool standalone_owner_detected = false;
  bool confirmed = false;
};

// Decides, without changing anything, which hand-over applies on this machine
// (environment: state directory, owner records, APPIMAGE, QM_TRAY_OPT_DIR,
// QM_LOCAL_BIN, HOME, PATH). Never fails.
[[nodiscard]] OwnerMigrationPlan plan_owner_migration();

// The note a setup plan shows as a warning: the blocked reason, else the
// owner-record read error; none otherwise.
[[nodiscard]] std::optional<std::string> owner_migration_note(const OwnerMigrationPlan& plan);

// True when the plan carries a migration for a detected standalone
// installation, a blocked one included (`migrate_installation_owner` then
// refuses it with the blocked reason).
[[nodiscard]] bool owner_migration_pending(const OwnerMigrationPlan& plan);

// True when the plan is the system-package hand-over (its record is the ledger).
[[nodiscard]] bool is_system_package_migration(const OwnerMigrationPlan& plan);

// The new owner record for the application the toolkit runs from, with its
// target and the running AppImage path; none when there is no such owner.
struct ToolkitLocation {
  AdoptApplicationOwner::Target target = AdoptApplicationOwner::Target::ManagedAppImage;
  InstallationRecord record;
  std::optional<std::string> appimage_path;
};
[[nodiscard]] std::expected<std::optional<ToolkitLocation>, std::string> current_toolkit_location(
    const std::string& standalone_executable, const std::string& standalone_root);

// ~/.local/bin/quillmesh when it is a symbolic link that resolves to the same
// file as `executable`; none otherwise.
[[nodiscard]] std::optional<std::string> local_bin_link_to(const std::string& executable);

// True unless `path` equals the user command link component by component.
[[nodiscard]] bool differs_from_local_bin_link(const std::string& path);

// True when `fingerprint` is 16 characters equal to the first 16 hex digits
// of the SHA-256 of `token`.
[[nodiscard]] bool token_fingerprint_matches(std::string_view fingerprint, std::string token);

// True when the ledger's `active_executable_path` is a string equal to `path`.
[[nodiscard]] bool ledger_active_path_is(const json::Object& ledger, std::string_view path);

// The canonical path, or `path` unchanged when it cannot be resolved.
[[nodiscard]] std::string canonical_or_given(const std::string& path);

// A migration failure: a snake-case code and a whole-sentence message.
struct MigrationFailure {
  std::string code;
  std::string message;
  friend bool operator==(const MigrationFailure&, const MigrationFailure&) = default;
};

[[nodiscard]] MigrationFailure user_owner_record_unreadable(const InstallOwnershipError& error);
[[nodiscard]] std::string staged_toolkit_failure_text(const std::optional<std::string>& rollback_error);
[[nodiscard]] std::string with_rollback_failure(const std::string& failure,
                                                const std::optional<std::string>& rollback_error);

// The per-user migration ledger: migration.json in the state directory ("."
// when the state directory cannot be resolved).
[[nodiscard]] std::string migration_ledger_path();

// The follow-up command printed after a successful migration.
inline constexpr std::string_view kPreviousOwnerUninstallCommand = "quillmesh uninstall --previous-owner";

// Re-checks the plan against the disk and carries the migration out; returns
// the follow-up command or a failure. Every failure leaves the owner records,
// the command link and the managed copy as they were.
[[nodiscard]] std::expected<std::string, MigrationFailure> migrate_installation_owner(const OwnerMigrationPlan& plan);

}  // namespace qm

namespace qm {

// Test seam of the owner migration: while a `ScopedMigrationFaults` is
// alive, each named step ("copy", "record_write", "profile_commit", "undo",
// "ledger_write") for which `fail` answers true fails with "injected
// migration failure".
class ScopedMigrationFaults {
 public:
  using Hook = std::function<bool(std::string_view step)>;
  explicit ScopedMigrationFaults(Hook fail);
  ~ScopedMigrationFaults();
  ScopedMigrationFaults(const ScopedMigrationFaults&) = delete;
  ScopedMigrationFaults& operator=(const ScopedMigrationFaults&) = delete;

 private:
  Hook m_previous;
};

}  // namespace qm
