// Restarting the tray after an environment switch and waiting until the new
// instance reports the new service origin; the package removal command of a
// native tray install.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/release/install_owner.hpp"
#include "core/tray_install/process.hpp"

namespace qm {

enum class TrayConvergence : std::uint8_t { no_tray, converged, not_converged };

// The owner does not belong to the platform.
struct OwnerPlatformMismatch {
  InstallOwner owner;
  std::string platform;  // "linux"
};

// The package-manager command that removes a native tray for `owner`
// (nothing for AppImage and standalone installs), or the mismatch.
[[nodiscard]] std::expected<std::optional<std::string>, OwnerPlatformMismatch> native_tray_removal_hint(
    InstallOwner owner);

// Stops every known or found instance with SIGTERM, refuses to start a second
// one, and relaunches the tray.
[[nodiscard]] std::expected<void, std::string> restart_tray_after_environment_switch(const TrayProcessTarget& target);

// Removes `tray/environment-cache.json`, restarts the tray (with a target) and
// polls the cache until a running instance reports `expected_mcp_url`.
[[nodiscard]] std::expected<TrayConvergence, std::string> await_tray_environment_convergence(
    const std::string& state_dir, const std::string& expected_mcp_url, const std::optional<TrayProcessTarget>& target);

}  // namespace qm
