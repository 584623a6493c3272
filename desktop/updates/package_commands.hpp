// The window's commands for installations whose application updates belong
// to a package manager (Homebrew, APT, DNF) or that carry the command-line
// program inside the application package: `tray_converge_package_cli`
// re-runs the packaged toolkit registration and reports where the program
// stands, `tray_copy_package_update_command` copies the upgrade command, and
// `tray_open_package_update_terminal` checks, asks, and runs the package
// update in a terminal, with one follow-up check a minute later.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/common/dispatch.hpp"
#include "desktop/updates/update_projection.hpp"
#include "desktop/wake/terminal_launcher.hpp"

namespace qm::tray::updates {

// The package manager of an `update_action_kind`.
struct PackageManagerRow {
  std::string owner_label;
  std::string command_text;
};

// The row of `update_action_kind`; none for kinds without a package manager.
[[nodiscard]] std::optional<PackageManagerRow> package_manager_row(const std::string& update_action_kind);

// The confirmation dialog's message for `projection` and its row.
[[nodiscard]] std::string package_update_dialog_message(const PackageManagerRow& row,
                                                        const ApplicationUpdateProjection& projection);

// What the package commands need of the desktop; tests give their own.
struct PackageUpdatePlatform {
  // Writes `text` to the clipboard; the clipboard's error text on failure.
  std::function<std::expected<void, std::string>(const std::string& text)> write_clipboard;
  // A native question with two labelled buttons; true for the confirm button.
  std::function<bool(shell::Application& app, const std::string& title, const std::string& message,
                     const std::string& confirm_label, const std::string& cancel_label)>
      confirm;
  // Opens a terminal that runs the request; the launcher's error text on failure.
  std::function<std::expected<void, std::string>(const wake::TerminalLaunchRequest& request)> launch_terminal;
  // How long after an opened terminal the follow-up check is asked for.
  std::chrono::milliseconds follow_up_delay{60'000};
};

// The platform of the running tray: the shell's clipboard, a GTK question on
// the application's main thread, and the terminal launcher.
[[nodiscard]] PackageUpdatePlatform desktop_package_update_platform(
    std::function<std::expected<void, std::string>(const std::string&)> write_clipboard);

// Sets the bodies of the three commands.
void add_package_update_command_bodies(CommandBodies& bodies, PackageUpdatePlatform platform);

}  // namespace qm::tray::updates
