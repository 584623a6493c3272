// The managed Linux registration steps: `register-managed-linux`, run by the
// tray from the managed root, and `register-appimage`, run from an AppImage.
#pragma once

#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// `installation register-managed-linux [--json]`.
[[nodiscard]] CommandOutput cmd_register_managed_linux(const std::vector<std::string_view>& words);

// `installation register-appimage [--json]`.
[[nodiscard]] CommandOutput cmd_register_appimage(const std::vector<std::string_view>& words);

}  // namespace qm::cli
