// The front end compiled into the program: each file's path with its
// Brotli-compressed bytes, and the two script digests.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace qm::tray::bridge {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view brotli;
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> files;
  // Content-security-policy sources of the application script, then the boot script.
  std::array<std::string_view, 2> script_digests;
};

// The embedded front end, generated at build time.
[[nodiscard]] EmbeddedAssets embedded_frontend();

}  // namespace qm::tray::bridge
