// The user's own AppImage once a managed install adopted it: the file stays
// the user's and keeps the release it was, so the install records its path,
// and the commands that look for the running tray find a tray started from
// it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tray_install/layout.hpp"

namespace qm {

// "<tray state dir>/adopted-appimage": the adopted image's path, one line.
[[nodiscard]] std::string adopted_tray_appimage_record_path(const ManagedTrayLayout& layout);

// Records `image` as the user's AppImage the managed install adopted; false
// when the record could not be written.
[[nodiscard]] bool record_adopted_tray_appimage(const ManagedTrayLayout& layout, const std::string& image);

// The adopted image the record names: an absolute path ending in
// ".AppImage" outside the managed install root; nothing without a record.
[[nodiscard]] std::optional<std::string> adopted_tray_appimage(const ManagedTrayLayout& layout);

// The ids of the tray processes (the image's runtime and the program in its
// mount) started from the adopted image; empty without a record.
[[nodiscard]] std::vector<std::string> adopted_tray_appimage_pids(const ManagedTrayLayout& layout, std::string_view os);

// Whether `location` is the adopted image the managed install of this state
// directory records (compared component by component).
[[nodiscard]] bool is_adopted_tray_appimage(std::string_view location);

// Why a tray started from the adopted image does not set itself up as an
// installation of its own.
[[nodiscard]] std::string adopted_tray_appimage_refusal(std::string_view image);

// The line that tells the user what becomes of their own file:
// "<image> stays at <version>; start Quillmesh from the menu, or remove that
// file" (without a known version, that it is not updated).
[[nodiscard]] std::string adopted_tray_appimage_notice(std::string_view image, std::string_view version);

}  // namespace qm
