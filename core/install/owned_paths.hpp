// The previous installation that the uninstall of a previous owner may
// remove after a system-package hand-over: answered only when the migration
// ledger still matches the active package record and the previous
// installation still sits exactly in its managed layout.
#pragma once

#include <optional>
#include <string>

#include "core/release/install_ownership.hpp"

namespace qm {

struct OwnedPreviousInstallation {
  std::string executable_path;
  std::string install_root;
  std::optional<std::string> path_entry;
  InstallOwner owner = InstallOwner::Standalone;
  friend bool operator==(const OwnedPreviousInstallation&, const OwnedPreviousInstallation&) = default;
};

// The ledger's previous installation, or none when any condition fails.
[[nodiscard]] std::optional<OwnedPreviousInstallation> owned_installation_paths(const InstallationRecord& active);

}  // namespace qm
