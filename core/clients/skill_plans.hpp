// Planned writes and removals of skill files: a skill is a set of files given
// by paths relative to a coding tool's skills directory, none of which may
// leave that directory.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/clients/edit/config_plan.hpp"

namespace qm {

// One file of a skill: its path relative to the skills directory and its content.
struct SkillFile {
  std::string relative_path;
  std::string content;
};

// Nothing when `relative_path` is a valid skill path (ASCII letters, digits,
// "-", "_", "." and "/"; no leading "." or "/"; no empty, "." or ".."
// segment), else `InvalidSkillPath` naming it.
[[nodiscard]] ClientConfigResult<void> validate_skill_relative_path(std::string_view relative_path);

// Plans the writes of `files` in order below `skills_dir`. Stops at the first
// invalid or repeated relative path; earlier files stay planned.
[[nodiscard]] ClientConfigResult<void> plan_skill_file_write(ConfigPlan& plan, const std::string& skills_dir,
                                                             std::span<const SkillFile> files);

// Plans the removals of `relative_paths` below `skills_dir`; files that do
// not exist add nothing.
[[nodiscard]] ClientConfigResult<void> plan_skill_file_removals(ConfigPlan& plan, const std::string& skills_dir,
                                                                std::span<const std::string> relative_paths);

}  // namespace qm
