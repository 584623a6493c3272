// The tray's built-in application context: configuration, package
// information, window icon, the embedded pages and the permission tables,
// built once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/bridge/app_config.hpp"
#include "desktop/bridge/embedded_assets.hpp"
#include "desktop/bridge/permissions.hpp"
#include "desktop/shell/assets.hpp"

namespace qm::tray {

struct AppContext {
  bridge::AppConfig config;
  bridge::PackageInfo package;
  // 32 x 32 RGBA.
  std::vector<std::uint8_t> window_icon;
  std::shared_ptr<const shell::AssetTable> assets;
  // The embedded paths in stored order and the two script digests.
  std::vector<std::string> asset_paths;
  std::array<std::string, 2> script_digests;
  std::shared_ptr<const bridge::PermissionCatalog> permissions;
  std::shared_ptr<const bridge::ResolvedCommandTables> command_tables;

  // Shorthands the shell uses.
  std::string product_name;
  std::string version;
  std::string application_id;
  std::vector<std::string> link_schemes;
};

// Builds the context around `assets`.
[[nodiscard]] AppContext build_app_context(const bridge::EmbeddedAssets& assets);
// Builds the context around the compiled-in front end.
[[nodiscard]] AppContext build_app_context();

}  // namespace qm::tray
