// What `tray status` reports, as JSON and as text from the same object:
// whether the tray application is installed under the toolkit's management
// and healthy, the release recorded for it, whether it runs (and as which
// processes), what the tray release feed offers, and whether an update, a
// repair or a move from the AppImage to a native package is available.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm {

// The keys of the tray install status object, in order; the tray reads them.
inline constexpr std::string_view kTrayInstallStatusKeys[] = {"installed",
                                                              "provenance",
                                                              "version",
                                                              "build_sha",
                                                              "release_date",
                                                              "channel",
                                                              "health",
                                                              "format",
                                                              "asset_kind",
                                                              "packaging_format",
                                                              "packaging_formats",
                                                              "path",
                                                              "executable",
                                                              "icons",
                                                              "installed_at",
                                                              "latest",
                                                              "latest_build_sha",
                                                              "latest_release_date",
                                                              "latest_channel",
                                                              "latest_packaging_format",
                                                              "latest_packaging_formats",
                                                              "update_available",
                                                              "latest_known",
                                                              "latest_unusable",
                                                              "native_migration_available",
                                                              "repair_available",
                                                              "unmanaged_launchers",
                                                              "running",
                                                              "running_pids"};

// How long each read of the tray release feed may take, in the JSON status
// and the text status alike: QM_TRAY_DOWNLOAD_TIMEOUT whole seconds, else 5.
[[nodiscard]] std::chrono::seconds tray_feed_timeout();

// The tray install status object; never fails (what cannot be read is empty or false).
[[nodiscard]] json::Object collect_tray_install_status();

// Launcher files (".desktop") in the launcher directories that start the tray
// application but are not the managed one at `managed_entry`.
[[nodiscard]] std::vector<std::string> find_unmanaged_tray_launchers(std::string_view executable,
                                                                     std::string_view managed_entry);

// "fedora", "debian" or "unknown" from the lower-cased os-release text by
// plain substring search.
[[nodiscard]] std::string tray_status_distro_family(std::string_view os_release);

// The release a feed's VERSION file names: its first line (a carriage return
// before the line feed dropped) with every Unicode white-space character
// removed, when that is a valid feed version; else empty.
[[nodiscard]] std::string version_file_release(std::string_view body);

// 1 to 64 ASCII letters, digits, ".", "_" or "-".
[[nodiscard]] bool is_valid_feed_version(std::string_view text);

}  // namespace qm
