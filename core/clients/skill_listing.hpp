// Listing helpers of the skill commands: the stems of the Codex guidance
// provenance files in a directory, and skills as compact JSON texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/json.hpp"

namespace qm {

// The next "<stem>.codex.provenance" name's stem in `listing` (the entry type
// is not examined; names that are not UTF-8 are skipped).
[[nodiscard]] std::optional<std::string> next_codex_provenance_stem(DirectoryListing& listing);

// Each value as compact JSON text, in order.
[[nodiscard]] std::vector<std::string> skills_to_json_values(std::span<const json::Value> values);

}  // namespace qm
