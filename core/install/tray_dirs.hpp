// The three user-local roots of the managed tray install and small file
// probes that the tray install and repair code share.
#pragma once

#include <expected>
#include <string>

namespace qm {

// The managed roots, in order: install root, desktop-entry directory, icon directory.
struct TrayManagedDirs {
  std::string install_root;
  std::string applications_dir;
  std::string icons_dir;
};

// True when `path`'s own metadata can be read without following a final
// symbolic link (a dangling link exists); false on any failure.
[[nodiscard]] bool path_entry_exists(const std::string& path);

// True when the access test for execution by the current user succeeds
// (false also for a path holding a NUL byte).
[[nodiscard]] bool is_executable_file(const std::string& path);

// QM_TRAY_OPT_DIR when set to non-empty UTF-8 text, else
// "$HOME/.local/opt/quillmesh-tray"; "HOME must be set" without HOME.
[[nodiscard]] std::expected<std::string, std::string> tray_opt_dir();

// QM_TRAY_APPS_DIR when set and non-empty, else "$HOME/.local/share/applications".
[[nodiscard]] std::expected<std::string, std::string> tray_apps_dir();

// QM_TRAY_ICONS_DIR when set and non-empty, else "$HOME/.local/share/icons".
[[nodiscard]] std::expected<std::string, std::string> tray_icons_dir();

// The three roots above, or the first error.
[[nodiscard]] std::expected<TrayManagedDirs, std::string> tray_managed_dirs();

}  // namespace qm
