// The finalizer's removals: guarded removal of one owned target, the tray's
// operating-system package with an attended prompt and a terminal fallback,
// and the program installation of the other owners.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uninstall/uninstall_handoff.hpp"
#include "finalizer/finalizer.hpp"

namespace qm::finalizer {

using uninstall_handoff::FinalizerHandoff;
using Outcome = std::expected<void, std::string>;

inline constexpr std::string_view kTrayPackage = "quill-mesh-tray";

// How a package removal failed, as the recovery record names it.
enum class RecoveryKind : std::uint8_t { Canceled = 0, TerminalUnavailable = 1, TerminalIncomplete = 2, Failed = 3 };
[[nodiscard]] std::string_view recovery_kind_text(RecoveryKind kind);

struct PackageRemovalFailure {
  std::string reason;
  RecoveryKind kind = RecoveryKind::Failed;
};

// The package state of a package owner: installed and its existing regular files.
struct PackageInspection {
  bool installed = false;
  std::vector<std::string> files;
};

// Deletes a regular file; missing is success; anything else is refused.
[[nodiscard]] Outcome remove_regular_file_if_present(const std::string& path);
// Removes a file or a whole directory, never through a symbolic link; the
// safe-path rule first (`native` adds the tray-ownership rule).
[[nodiscard]] Outcome remove_checked_target(const std::string& path, bool native = false);

[[nodiscard]] std::expected<bool, std::string> query_tray_package(InstallOwner owner, const FinalizerTools& tools);
// Nothing for owners without a package.
[[nodiscard]] std::expected<std::optional<PackageInspection>, std::string> inspect_tray_package(
    InstallOwner owner, const FinalizerTools& tools);
[[nodiscard]] std::expected<void, PackageRemovalFailure> remove_tray_package(InstallOwner owner,
                                                                             const FinalizerTools& tools,
                                                                             bool installed);
// The terminal emulators, in the order they are tried, with their fixed arguments.
struct TerminalEmulator {
  std::string_view program;
  std::vector<std::string_view> fixed;
};
[[nodiscard]] const std::vector<TerminalEmulator>& terminal_emulators();

[[nodiscard]] Outcome remove_owner_program(const FinalizerHandoff& handoff, const FinalizerTools& tools);
[[nodiscard]] Outcome wait_for_owner_removal(const std::string& path, const FinalizerTools& tools);

// The command link that puts the hand-off's toolkit on PATH ("quillmesh" in
// the user's local bin directory), when it is a symbolic link to that toolkit
// or into the install root or the state root; nothing else is answered.
[[nodiscard]] std::optional<std::string> owned_command_link(const FinalizerHandoff& handoff);
// Removes that link and the installation owner record in the state root,
// which the command line leaves in place until the tray has exited.
[[nodiscard]] Outcome remove_command_link(const FinalizerHandoff& handoff);
[[nodiscard]] Outcome remove_owner_record(const FinalizerHandoff& handoff);

// The application-data targets: sorted, de-duplicated, deepest first.
[[nodiscard]] std::vector<std::string> collect_application_data_targets(const std::vector<std::string>& native_paths);
[[nodiscard]] Outcome remove_state_root(const std::string& state_root);
// What the hand-off says was owned and is still there; empty when nothing is.
[[nodiscard]] std::vector<std::string> verify_uninstall(const FinalizerHandoff& handoff, const FinalizerTools& tools,
                                                        const std::vector<std::string>* package_files);

}  // namespace qm::finalizer
