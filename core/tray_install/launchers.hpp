// The tray's launchers on Linux: which desktop entries, autostart entries and
// old wrapper programs start a tray program, which of them the installer
// owns, which `tray repair` may replace or remove, and the report of
// unmanaged tray launchers. Nothing here edits a launcher.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/tray_install/layout.hpp"

namespace qm {

// QM_TRAY_AUTOSTART_DIR when set and non-empty, else "$HOME/.config/autostart".
[[nodiscard]] std::expected<std::string, std::string> tray_autostart_dir();

// The directories searched for launchers: QM_TRAY_LAUNCHER_DIRS when set,
// else the user and system application and autostart directories.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> tray_launcher_dirs();

// The program of an `Exec` value: the first word, or the quoted text, past
// an `env` prefix with its options and assignments.
[[nodiscard]] std::string launcher_exec_program(std::string_view exec);

// The path `program` names: itself when absolute, else found on PATH;
// canonical when it exists.
[[nodiscard]] std::string resolve_launcher_program(const std::string& program);

// Whether the file's text, lower-cased, holds "quillmesh", "webkit" or "sandbox".
[[nodiscard]] bool launcher_mentions_tray(const std::string& path);

// Whether `path` is one of the old wrapper programs in "$HOME/.local/bin".
[[nodiscard]] bool is_local_bin_tray_wrapper(const std::string& path);

// Whether `tray repair` may remove or replace `path`.
[[nodiscard]] bool repair_may_remove_path(const ManagedTrayLayout& layout, const std::string& path);

// Whether the desktop entry at `path`, running `program` (resolved:
// `resolved`), is a launcher of this installer's tray.
[[nodiscard]] bool is_tray_launcher_entry(const ManagedTrayLayout& layout, const std::string& path,
                                          const std::string& program, const std::string& resolved);

// Whether `path` is a tray launcher that `tray repair` may replace or remove.
[[nodiscard]] bool is_repairable_tray_launcher(const ManagedTrayLayout& layout, const std::string& path);

// "<launcher> -> <program>" for each desktop entry that starts a tray
// program other than `managed_executable` (empty: none) or the system
// package's tray, in discovery order.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> find_unmanaged_tray_launchers(
    const std::string& managed_executable);

}  // namespace qm
