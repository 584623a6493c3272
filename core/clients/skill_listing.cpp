// Skill listing helpers.
#include "core/clients/skill_listing.hpp"

#include <string_view>

namespace qm {

namespace {

constexpr std::string_view kProvenanceSuffix = ".codex.provenance";

}  // namespace

std::optional<std::string> next_codex_provenance_stem(DirectoryListing& listing) {
  while (auto name = listing.next_name()) {
    if (!json::is_valid_utf8(*name)) continue;
    if (name->ends_with(kProvenanceSuffix)) return name->substr(0, name->size() - kProvenanceSuffix.size());
  }
  return std::nullopt;
}

std::vector<std::string> skills_to_json_values(std::span<const json::Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(json::write_compact(v));
  return out;
}

}  // namespace qm
