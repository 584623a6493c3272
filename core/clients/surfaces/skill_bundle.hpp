// The product's own skill (slug `quillmesh`): nine Markdown files compiled
// into the program, and the plan that installs them into a skill folder and
// removes every other file found there.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/edit/config_plan.hpp"
#include "core/clients/skill_plans.hpp"

namespace qm {

// One file of the bundle.
struct BundleFile {
  std::string_view name;
  std::string_view text;
};

// The nine files in their fixed order, "SKILL.md" first.
[[nodiscard]] std::span<const BundleFile> builtin_skill_bundle();

// The bundle as skill files for `plan_skill_file_write`.
[[nodiscard]] std::vector<SkillFile> builtin_skill_files();

// The nine file names.
[[nodiscard]] std::set<std::string, std::less<>> builtin_bundle_file_names();

// Appends to `out` the paths (relative to `skill_dir`) of the files below
// `folder` whose relative path is not one of `names`; directories are
// descended without following links. A missing folder adds nothing.
[[nodiscard]] ClientConfigResult<void> collect_stale_bundle_files(const std::string& folder,
                                                                  const std::string& skill_dir,
                                                                  const std::set<std::string, std::less<>>& names,
                                                                  std::vector<std::string>& out);

// Plans the nine writes into `skill_dir`, then the removal of every other
// file there in byte order; directories stay.
[[nodiscard]] ClientConfigResult<void> plan_builtin_skill_bundle(ConfigPlan& plan, const std::string& skill_dir);

}  // namespace qm
