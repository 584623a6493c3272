// The command-line toolkit inside a downloaded AppImage, taken out without
// running the AppImage: its embedded squashfs image is found from the ELF
// headers of the runtime in front of it and read by `unsquashfs`, and the
// extracted tree is checked before anything uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qm {

// Where the squashfs image of an AppImage lies in the file.
struct AppImageSquashfs {
  std::uint64_t offset = 0;       // first byte after the ELF runtime
  std::uint64_t image_bytes = 0;  // bytes the image's superblock says it uses
};

// Reads the ELF header, program and section header tables of the file at
// `path` (32 or 64 bit, either byte order) and answers the end of the last of
// them or of the extents they describe, where a squashfs superblock must
// start; the reason otherwise (not ELF, inconsistent or truncated headers, no
// complete squashfs image there).
[[nodiscard]] std::expected<AppImageSquashfs, std::string> locate_appimage_squashfs(const std::string& path);

// Extracts `usr/bin/quillmesh` of the AppImage `appimage` into
// `<work>/appimage-cli/squashfs-root` and answers the extracted toolkit's
// path; refuses a tree with a symbolic link that leaves the extraction
// directory, an entry the installing user does not own, or an entry other
// than a directory, regular file or link. The AppImage is never executed.
// The tray's icons of the image (`usr/share/icons`) are extracted beside it.
[[nodiscard]] std::expected<std::string, std::string> extract_appimage_toolkit(const std::string& appimage,
                                                                               const std::string& work);

// The tray icons in the tree `root` that `extract_appimage_toolkit` made
// (answered as `<root>/usr/bin/quillmesh`): the regular files
// `usr/share/icons/hicolor/<size>/apps/quillmesh-tray.png` of the supported
// sizes, relative to `root`, in byte order.
[[nodiscard]] std::vector<std::string> extracted_appimage_icons(const std::string& root);

}  // namespace qm
