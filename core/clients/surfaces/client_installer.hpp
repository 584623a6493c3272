// The summary shown after sign-in or an environment switch has set the coding
// tools up: what was configured where, and what the user still has to do.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/clients/edit/config_plan.hpp"

namespace qm {

// Appends to `out` the installer summary for `selected` (in the caller's
// order) against `server_url`; `details` adds the skill, picker and hook
// lines; `changes` is the plan just committed; no tool gives one line that
// says nothing was written. Changes nothing.
void run_client_installer(std::string& out, std::span<const std::string> selected, std::string_view server_url,
                          bool details, std::span<const PlannedFileChange> changes);

}  // namespace qm
