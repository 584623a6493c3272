// The tray application's identity: product name, application identifier,
// version and build, the release name, link schemes and its data directory.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tray {

inline constexpr std::string_view kProductName = "Quillmesh Tray";
inline constexpr std::string_view kApplicationId = "com.quillmesh.tray";
inline constexpr std::string_view kAutostartName = "quillmesh-tray";
// The program name GLib reports whatever the file was started as: the web
// engine names its data and cache folders after it, the window system its class.
inline constexpr const char* kProgramName = "quillmesh-tray";
inline constexpr std::string_view kUnattendedLaunchArg = "--quillmesh-unattended-launch";
inline constexpr std::string_view kOpenSettingsArg = "--open-settings";
// The link schemes the desktop hands to the tray.
inline constexpr std::array<std::string_view, 3> kLinkSchemes{"quillmesh", "quillmesh-v2", "quillmesh-v3"};

// The running application version ("0.5.92") and 40-character build identifier.
[[nodiscard]] std::string app_version();
[[nodiscard]] std::string app_build_sha();
// "quillmesh-tray@<version>+<build>".
[[nodiscard]] std::string release_name();
// True for "quillmesh-tray@" three dot-separated numbers of one to four
// digits, "+" and 40 lower-case hexadecimal characters.
[[nodiscard]] bool is_valid_release_name(std::string_view name);

// The tray's application data directory: XDG_DATA_HOME when it is an absolute
// path, else `.local/share` in `home`, joined with the application identifier;
// none without either.
[[nodiscard]] std::optional<std::string> application_data_dir(const std::optional<std::string>& home);

}  // namespace qm::tray
