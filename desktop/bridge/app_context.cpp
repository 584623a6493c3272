/*
 * Gathers the built-in configuration, package information, icon, pages and permission tables into
 * one context. The shorthand fields are copies taken from the configuration, so they are set after
 * it, and the shared tables are complete before the context holds them as read-only.
 */
#include "desktop/bridge/app_context.hpp"

namespace qm::tray {

AppContext build_app_context(const bridge::EmbeddedAssets& assets) {
  AppContext context;
  context.config = bridge::built_in_app_config();
  context.package = bridge::built_in_package_info();
  auto catalog = std::make_shared<const bridge::PermissionCatalog>(bridge::build_permission_catalog());
  // Resolved while `catalog` still points at the permissions; the move below leaves it null.
  context.command_tables =
      std::make_shared<const bridge::ResolvedCommandTables>(bridge::resolve_main_capability(*catalog));
  context.permissions = std::move(catalog);
  context.window_icon = bridge::window_icon_rgba();
  auto table = std::make_shared<shell::AssetTable>();
  for (const auto& file : assets.files) {
    // One pass fills both, so `asset_paths` keeps the order of the embedded files.
    table->add_compressed(std::string(file.path), file.brotli);
    context.asset_paths.emplace_back(file.path);
  }
  context.assets = std::move(table);
  context.script_digests = {std::string(assets.script_digests[0]), std::string(assets.script_digests[1])};
  context.product_name = context.config.product_name;
  context.version = context.config.version;
  context.application_id = context.config.identifier;
  context.link_schemes = bridge::deep_link_schemes(context.config);
  return context;
}

AppContext build_app_context() { return build_app_context(bridge::embedded_frontend()); }

}  // namespace qm::tray
