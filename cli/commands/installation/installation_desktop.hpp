// The desktop install transaction of the tray: preparation (keep the user's
// data, or clean it for a fresh install and take the transaction lock for
// the tray) and completion (write the receipt, end the transaction).
#pragma once

#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// `installation prepare-desktop-install [--fresh] [--json]`.
[[nodiscard]] CommandOutput prepare_desktop_install(const std::vector<std::string_view>& words);

// `installation complete-desktop-install [--finish-transaction] [--json]`.
[[nodiscard]] CommandOutput complete_desktop_install(const std::vector<std::string_view>& words);

}  // namespace qm::cli
