// Whether this installation may run diagnostics: the production environment
// is active and no environment switch is unsettled. Never fails: every
// problem gives false.
#pragma once

#include <string>

namespace qm::diagnostics {

[[nodiscard]] bool diagnostics_eligible(const std::string& state_dir);

}  // namespace qm::diagnostics
