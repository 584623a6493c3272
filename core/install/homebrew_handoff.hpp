// The Homebrew upgrade hand-off "installation.json.homebrew-upgrade" in the
// state directory: the state of a Cask upgrade carried between the bundles
// involved. Two readers (the full one for the current form, a relaxed one
// that also takes the first form), the writer and the remover.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/release/install_ownership.hpp"

namespace qm {

struct HomebrewUpgradeHandoff {
  std::uint64_t schema = 2;
  std::string phase;  // "pending" or "ready"
  std::string brew_prefix;
  std::string executable_path;
  std::string install_root;
  std::uint32_t owner_pid = 0;
  std::string operation;  // "upgrade" or "install"
  std::optional<std::string> previous_install_identity;
  std::optional<std::string> install_identity;
  friend bool operator==(const HomebrewUpgradeHandoff&, const HomebrewUpgradeHandoff&) = default;
};

// "<state_dir>/installation.json.homebrew-upgrade".
[[nodiscard]] std::string homebrew_upgrade_handoff_path(const std::string& state_dir);

// The hand-off when it is of the current form, its phase rules hold and it
// names `executable` in `bundle`; nothing otherwise.
[[nodiscard]] std::optional<HomebrewUpgradeHandoff> complete_homebrew_upgrade_handoff(const std::string& state_dir,
                                                                                      const std::string& executable,
                                                                                      const std::string& bundle);

// The hand-off's Homebrew prefix when it is of either form and names
// `executable` in `bundle`; nothing otherwise.
[[nodiscard]] std::optional<std::string> read_homebrew_upgrade_handoff(const std::string& state_dir,
                                                                       const std::string& executable,
                                                                       const std::string& bundle);

// Writes the hand-off (keys in their fixed order, absent identities left out).
[[nodiscard]] std::expected<void, std::string> write_homebrew_upgrade_handoff(const std::string& state_dir,
                                                                              const HomebrewUpgradeHandoff& handoff);

// Deletes the hand-off; a missing file counts as done.
[[nodiscard]] std::expected<void, std::string> remove_homebrew_upgrade_handoff(const std::string& state_dir);

// Equal prefixes, brew executables and binary links (component by
// component) and equal tap and cask.
[[nodiscard]] bool same_homebrew_metadata(const HomebrewInstallation& a, const HomebrewInstallation& b);

}  // namespace qm
