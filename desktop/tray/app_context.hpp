// The tray's built-in application context: identity, link schemes and the
// embedded pages, built once at start-up and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/assets.hpp"

namespace qm::tray {

struct AppContext {
  std::string product_name;
  std::string version;
  std::string application_id;
  std::vector<std::string> link_schemes;
  std::shared_ptr<const shell::AssetTable> assets;
};

// Builds the context.
[[nodiscard]] AppContext build_app_context();

}  // namespace qm::tray
