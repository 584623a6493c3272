// `status [--json [--env | --workspace]]`: the flag check, the routing to the
// JSON forms, and the one-screen text report of the whole installation.
#pragma once

#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// `status` with the words after it; `refresh_forbidden` forbids refreshing
// the OAuth session in every collector that may reach the service.
[[nodiscard]] CommandOutput cmd_status(const std::vector<std::string_view>& words, bool refresh_forbidden);

// The text report; exit code 1 when a problem is found.
[[nodiscard]] CommandOutput status_text_report(bool refresh_forbidden);

}  // namespace qm::cli
