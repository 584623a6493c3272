// Tray application release files: asset file names per platform, the channel
// of a release tag, the download base address, and the scan of ldd output for
// missing libraries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The Linux distribution family, as the tray install's distribution probe reports it.
enum class DistroFamily : std::uint8_t { Rpm = 0, Deb = 1, Unknown = 2 };

// The release asset file name for an operating system ("linux", "windows",
// "macos"), architecture and requested format ("appimage", "deb", "rpm",
// "auto", "nsis"); "auto" on Linux follows `family`. Nothing for any other
// combination.
[[nodiscard]] std::optional<std::string> tray_release_asset_name(std::string_view os, std::string_view architecture,
                                                                 std::string_view format, DistroFamily family);

// "stable" for the empty tag and "tray-v..." tags, "prerelease" for exactly
// "tray-latest", "unknown" for anything else.
[[nodiscard]] std::string_view tray_channel_for_tag(std::string_view tag);

// The base address of the tray release downloads: the explicit mirror base
// without one trailing "/", else the origin's latest or tagged release path,
// else nothing.
[[nodiscard]] std::optional<std::string> tray_download_base_url(std::string_view tag,
                                                                std::optional<std::string_view> explicit_base,
                                                                std::optional<std::string_view> origin);

// The libraries that a dynamic-linker dependency listing reports as "not
// found", in line order (a library listed twice appears twice).
[[nodiscard]] std::vector<std::string> missing_libraries_from_ldd(std::string_view listing);

}  // namespace qm
