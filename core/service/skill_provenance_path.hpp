// Where the provenance record of one registry skill installed for one coding
// tool lives in the state directory.
#pragma once

#include <string>
#include <string_view>

namespace qm::service {

// "<state>/skills/<slug>.<client>.provenance", `<state>` being the state
// directory or "." when none resolves. Builds the path only; callers pass a
// slug that has passed the slug rule.
[[nodiscard]] std::string skill_provenance_path(std::string_view slug, std::string_view client);

}  // namespace qm::service
