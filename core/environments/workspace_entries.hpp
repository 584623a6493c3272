// The workspaces of a service's workspace list, with their identifiers checked
// and their display names cleaned.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/base/json.hpp"

namespace qm {

// One workspace of a service reply.
struct WorkspaceEntry {
  std::string id;
  std::string slug;
  std::string name;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

// The next valid workspace entry of `values` from `cursor` on: an object whose
// `id`, `slug` and `name` are strings, `id` and `slug` 1 to 128 ASCII letters,
// digits, "-", "." or "_". Control characters of the name become spaces and
// the name is trimmed.
[[nodiscard]] std::optional<WorkspaceEntry> collect_workspace_entries(std::span<const json::Value> values,
                                                                      std::size_t& cursor);

}  // namespace qm
