/*
 * Maps the proven owner and its update mechanism to one of three answers for a scheduled run:
 * update itself, hand off with a command to show, or refuse with a message. Any failure to find
 * the running program or prove its owner becomes a refusal, so no self-update is chosen without a
 * proven owner.
 */
#include "core/self_update/scheduled_update_target.hpp"

#include <fmt/format.h>

#include "core/self_update/owner_resolution.hpp"
#include "core/state/state_files.hpp"

namespace qm {

ScheduledUpdateTarget scheduled_update_target() {
  using Kind = ScheduledUpdateTarget::Kind;
  const auto refusal = [](std::string message) {
    return ScheduledUpdateTarget{.kind = Kind::refusal, .message = std::move(message)};
  };
  const auto handoff = [](InstallOwner owner, std::string command) {
    return ScheduledUpdateTarget{.kind = Kind::owner_handoff, .owner = owner, .command = std::move(command)};
  };
  auto running = running_executable_path();
  if (!running) return refusal(running.error());
  auto resolved = resolve_installation_owner(state_dir_or_dot(), *running);
  if (!resolved) return refusal(resolved.error());
  const InstallOwner owner = resolved->record.owner;
  // For app bundles, AppImage and standalone installs this flag decides the answer; Homebrew, deb
  // and rpm owners are handed off whatever their mechanism.
  const bool app_owned = resolved->record.update_mechanism == OwnerUpdateMechanism::AppOwnedUpdater;
  switch (owner) {
    case InstallOwner::WindowsNsis:
    case InstallOwner::MacosApp:
      if (app_owned) {
        return handoff(owner,
                       owner == InstallOwner::WindowsNsis ? "quillmesh update" : "Update the Quillmesh application");
      }
      // The platform in this message is the fixed text "linux".
      return refusal(
          fmt::format("installation owner {} is inconsistent with platform {}", install_owner_text(owner), "linux"));
    case InstallOwner::MacosHomebrew:
      return handoff(owner, "quillmesh update");
    case InstallOwner::LinuxDeb:
    case InstallOwner::LinuxRpm:
      return handoff(owner, "quillmesh update package");
    // The same owner can go both ways: an app-owned AppImage is handed off, any other mechanism
    // updates itself.
    case InstallOwner::LinuxAppimage:
      if (app_owned) return handoff(owner, "quillmesh tray install --format appimage");
      return ScheduledUpdateTarget{.kind = Kind::self_update};
    case InstallOwner::Standalone:
      if (app_owned) return handoff(owner, "quillmesh update");
      return ScheduledUpdateTarget{.kind = Kind::self_update};
  }
  return ScheduledUpdateTarget{.kind = Kind::self_update};
}

}  // namespace qm
