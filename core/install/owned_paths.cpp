/*
 * Answers which earlier installation a system package has taken over, from the per-user migration
 * ledger. The ledger is treated as a claim to be checked: its active side must match the given
 * package record, and its previous side must match the layout computed afresh from the tray or
 * state directory. A failed check yields no answer, so a caller never gets a partly verified path.
 */
#include "core/install/owned_paths.hpp"

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/install/owner_migration.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

std::optional<std::string> text_member(const json::Object& object, std::string_view key) {
  const auto* value = object.find(key);
  if (const auto text = value != nullptr ? value->if_string() : std::nullopt) return std::string(*text);
  return std::nullopt;
}

// Canonical forms equal; two unresolvable paths count as equal, one not.
bool same_canonical(const std::string& a, const std::string& b) {
  auto ra = resolve_fully(a);
  auto rb = resolve_fully(b);
  if (!ra && !rb) return true;
  return ra && rb && *ra == *rb;
}

}  // namespace

std::optional<OwnedPreviousInstallation> owned_installation_paths(const InstallationRecord& active) {
  // Only package hand-overs are described by the ledger; other owners keep the previous
  // installation in their own record.
  if (active.owner != InstallOwner::LinuxDeb && active.owner != InstallOwner::LinuxRpm) return std::nullopt;
  auto ledger = read_json_object(migration_ledger_path());
  if (!ledger) return std::nullopt;
  const auto active_owner = text_member(*ledger, "active_owner");
  const auto active_exe = text_member(*ledger, "active_executable_path");
  if (!active_owner || *active_owner != install_owner_text(active.owner)) return std::nullopt;
  // JSON text is UTF-8, so a path with other bytes has no exact form in the ledger and is refused.
  if (!active_exe || !json::is_valid_utf8(active.executable_path) || *active_exe != active.executable_path) {
    return std::nullopt;
  }
  const auto previous_owner = text_member(*ledger, "previous_owner");
  if (!previous_owner) return std::nullopt;
  auto owner = install_owner_from_text(*previous_owner);
  if (!owner || (*owner != InstallOwner::LinuxAppimage && *owner != InstallOwner::Standalone)) return std::nullopt;
  const auto executable = text_member(*ledger, "executable_path");
  const auto root = text_member(*ledger, "install_root");
  if (!executable || !root) return std::nullopt;
  std::optional<std::string> path_entry;
  if (const auto entry = text_member(*ledger, "path_entry")) {
    // A missing entry is accepted, but a present one must name the user's command link, not some
    // other file.
    if (!same_path_lexically(*entry, local_bin_cli_link())) return std::nullopt;
    path_entry = *entry;
  }
  std::string expected_root;
  std::string expected_exe;
  if (*owner == InstallOwner::LinuxAppimage) {
    auto tray = tray_opt_dir();
    if (!tray) return std::nullopt;
    expected_root = *tray;
    expected_exe = join_path(*tray, "quillmesh");
  } else {
    const std::string state = state_dir_or_dot();
    expected_root = standalone_install_root(state);
    expected_exe = standalone_executable(state);
  }
  if (!same_canonical(*root, expected_root) || !same_canonical(*executable, expected_exe)) return std::nullopt;
  // same_canonical also accepts two paths that both fail to resolve, so the executable must be
  // shown to exist.
  if (!is_regular_file_followed(*executable)) return std::nullopt;
  return OwnedPreviousInstallation{*executable, *root, path_entry, *owner};
}

}  // namespace qm
