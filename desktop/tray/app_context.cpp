/*
 * Fills the context by copying the identity constants and link schemes into owned strings and
 * putting the built-in assets behind a shared pointer to const.
 */
#include "desktop/tray/app_context.hpp"

#include "desktop/tray/identity.hpp"

namespace qm::tray {

AppContext build_app_context() {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = app_version();
  context.application_id = std::string(kApplicationId);
  for (const auto scheme : kLinkSchemes) context.link_schemes.emplace_back(scheme);
  context.assets = std::make_shared<const shell::AssetTable>(shell::built_in_assets());
  return context;
}

}  // namespace qm::tray
