// The managed tray layout and its path rules: which user-local paths the
// managed install owns, when a path may be written or removed, when an
// existing provenance may be trusted, and the one primitive that puts a file
// in place (temporary sibling, then rename).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tray_install/provenance.hpp"

namespace qm {

// The roots and the state directory of one managed tray install.
struct ManagedTrayLayout {
  std::string install_root;
  std::string applications_dir;
  std::string icons_dir;
  std::string tray_state_dir;  // "<state directory>/tray"
  // Extra installer-owned paths that a repair may replace or remove.
  std::vector<std::string> cleanup_paths;
};

// How large an unpacked tray payload may be: each file, and all files
// together. Generous for a desktop application; anything larger is refused.
struct TrayPayloadLimits {
  std::uint64_t file_bytes;
  std::uint64_t total_bytes;
};
inline constexpr TrayPayloadLimits kTrayPayloadLimits{.file_bytes = 192ULL << 20, .total_bytes = 384ULL << 20};

inline constexpr std::string_view kTrayExecutableName = "quillmesh-tray";
inline constexpr std::string_view kTrayAppImageName = "Quillmesh-Tray.AppImage";
inline constexpr std::string_view kTrayToolkitName = "quillmesh";
inline constexpr std::string_view kTrayUninstallHelperName = "quillmesh-uninstall-finalizer";
inline constexpr std::string_view kTrayDesktopEntryName = "quillmesh-tray.desktop";
inline constexpr std::string_view kTrayIconFileName = "quillmesh-tray.png";

// "<tray state dir>/install.provenance".
[[nodiscard]] std::string tray_provenance_path(const ManagedTrayLayout& layout);
// "<tray state dir>/unrecovered.paths".
[[nodiscard]] std::string tray_unrecovered_paths_path(const ManagedTrayLayout& layout);

// True when `path` is `root` or lies below it, has no "." or ".." component,
// and nothing along it, walked from "/", is a symbolic link or an unexpected
// non-directory. With the root
// as both arguments it is the safe-root test.
[[nodiscard]] bool is_path_under_root(const std::string& path, const std::string& root);

// The first managed root that `path` lies below (by text) decides through
// `is_path_under_root`; a root itself is not under the managed roots.
[[nodiscard]] bool path_under_managed_roots(const ManagedTrayLayout& layout, const std::string& path);

// `path_under_managed_roots`, or `path` equals one of the cleanup paths.
[[nodiscard]] bool is_managed_destination(const ManagedTrayLayout& layout, const std::string& path);

// True for one of the managed file paths (not the provenance record) or a
// managed icon path.
[[nodiscard]] bool is_managed_tray_path(const ManagedTrayLayout& layout, const std::string& path);

// True for "<icons dir>/hicolor/<supported size>…/apps/quillmesh-tray.png"
// without a "." or ".." component.
[[nodiscard]] bool is_managed_icon_path(const ManagedTrayLayout& layout, const std::string& path);

// True for "32x32", "128x128", "256x256", "128x128@2", "256x256@2", "128x128@2x".
[[nodiscard]] bool is_supported_icon_size(std::string_view size);

// "<icons dir>/hicolor/<size>/apps/quillmesh-tray.png" for a payload icon path.
[[nodiscard]] std::string user_local_icon_destination(const ManagedTrayLayout& layout, std::string_view payload_icon);

// The provenance at `<tray state dir>/install.provenance` when it is a
// regular file of UTF-8 text; absent otherwise.
[[nodiscard]] std::optional<TrayProvenance> read_layout_provenance(const ManagedTrayLayout& layout);

// True only when a provenance with these values describes exactly the
// managed layout.
[[nodiscard]] bool tray_provenance_matches_layout(const ManagedTrayLayout& layout, const std::string& format,
                                                  const std::string& root, const std::string& files,
                                                  const std::string& desktop_entry, const std::string& icons,
                                                  const std::string& executable);

// `tray_provenance_matches_layout` of the installed record; false without one.
[[nodiscard]] bool installed_provenance_matches_layout(const ManagedTrayLayout& layout);

// None when `path` may be written (missing, or owned by `owned`); otherwise
// the refusal text.
[[nodiscard]] std::optional<std::string> check_managed_target(const ManagedTrayLayout& layout, const std::string& path,
                                                              const std::vector<std::string>& owned);

// Copies `source` (at most the payload's total size) to `destination` with
// mode 0755 (`executable`) or 0644 through the atomic writer; only onto a
// managed destination or the provenance record.
[[nodiscard]] bool install_managed_file(const ManagedTrayLayout& layout, const std::string& source,
                                        const std::string& destination, bool executable);

}  // namespace qm
