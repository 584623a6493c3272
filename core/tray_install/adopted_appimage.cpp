// The record of the user's AppImage that a managed install adopted.
#include "core/tray_install/adopted_appimage.hpp"

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/uninstall_guard.hpp"

namespace qm {

std::string adopted_tray_appimage_record_path(const ManagedTrayLayout& layout) {
  return join_path(layout.tray_state_dir, "adopted-appimage");
}

bool record_adopted_tray_appimage(const ManagedTrayLayout& layout, const std::string& image) {
  // The record is one line, and the reader refuses a path that still holds a line break after
  // trimming, so such a path is turned down before anything is written.
  if (image.find('\n') != std::string::npos) return false;
  return write_tray_state_record(layout, adopted_tray_appimage_record_path(layout), image + "\n");
}

std::optional<std::string> adopted_tray_appimage(const ManagedTrayLayout& layout) {
  const auto text = read_file(adopted_tray_appimage_record_path(layout), 8192);
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  // Takes off the line feed the writer adds, so that the test of the ending below sees ".AppImage"
  // and not a line break. An empty record then fails the test for the leading slash.
  const std::string image(trim_unicode_whitespace(*text));
  // The record names a file the user keeps elsewhere, never one of ours.
  if (!image.starts_with('/') || !image.ends_with(".AppImage") || image.find('\n') != std::string::npos ||
      path_lies_under(image, layout.install_root)) {
    // A record that fails a test is treated like no record: callers find no adopted image and go
    // on without one.
    return std::nullopt;
  }
  return image;
}

std::vector<std::string> adopted_tray_appimage_pids(const ManagedTrayLayout& layout, std::string_view os) {
  const auto image = adopted_tray_appimage(layout);
  // Without a usable record the process search is skipped, since there is no path to look for.
  return image ? find_tray_pids_of(os, *image) : std::vector<std::string>{};
}

bool is_adopted_tray_appimage(std::string_view location) {
  const auto layout = current_tray_layout();
  // If the layout cannot be determined, no record can be looked up, so the location counts as not
  // adopted.
  if (!layout) return false;
  const auto image = adopted_tray_appimage(*layout);
  return image && same_path_lexically(*image, location);
}

std::string adopted_tray_appimage_refusal(std::string_view image) {
  return lossy_utf8(image) +
         " was adopted by the managed Quillmesh install and is not set up again; start Quillmesh from the menu, or "
         "remove that file";
}

std::string adopted_tray_appimage_notice(std::string_view image, std::string_view version) {
  const std::string path = lossy_utf8(image);
  if (version.empty()) {
    return path + " is not updated by the managed install; start Quillmesh from the menu, or remove that file";
  }
  return path + " stays at " + std::string(version) + "; start Quillmesh from the menu, or remove that file";
}

}  // namespace qm
