// `quillmesh installation <step>`: the internal steps with which installers,
// package scripts and the tray record who owns the installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/release/install_ownership.hpp"

namespace qm::cli {

// The owner, install root and optional record directory of the package steps.
struct InstallerOwnershipOptions {
  InstallOwner owner = InstallOwner::Standalone;
  std::string install_root;
  std::optional<std::string> record_root;
};

// Parses option/value pairs; `registers` picks the message for no words at all.
[[nodiscard]] std::expected<InstallerOwnershipOptions, std::string> parse_installer_ownership_options(
    const std::vector<std::string_view>& words, bool registers);

// The `--brew-prefix` value and the `--json` flag, or the finished error result.
struct BrewPrefixOption {
  std::string prefix;
  bool json = false;
};
[[nodiscard]] std::expected<BrewPrefixOption, CommandOutput> parse_brew_prefix_option(
    const std::vector<std::string_view>& words, std::string_view step);

// The command for the words after `installation`.
[[nodiscard]] CommandOutput cmd_installation(const std::vector<std::string_view>& words);

// The `installation` rows.
[[nodiscard]] std::optional<CommandOutput> handle_installation(const CommandCall& call);

}  // namespace qm::cli
