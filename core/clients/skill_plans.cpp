// Planned writes and removals of skill files.
#include "core/clients/skill_plans.hpp"

#include <vector>

#include "core/base/fs/paths.hpp"

namespace qm {

namespace {

bool is_skill_path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

}  // namespace

ClientConfigResult<void> validate_skill_relative_path(std::string_view relative_path) {
  const auto invalid = [&] {
    return std::unexpected(ClientConfigError::invalid_skill_path(std::string(relative_path)));
  };
  if (relative_path.empty() || relative_path.front() == '.' || relative_path.front() == '/') return invalid();
  for (const char c : relative_path) {
    if (!is_skill_path_byte(c)) return invalid();
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative_path.find('/', start);
    const std::string_view segment =
        relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return invalid();
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

ClientConfigResult<void> plan_skill_file_write(ConfigPlan& plan, const std::string& skills_dir,
                                               std::span<const SkillFile> files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SkillFile& file = files[i];
    QM_TRY(validate_skill_relative_path(file.relative_path));
    for (std::size_t k = 0; k < i; ++k) {
      if (files[k].relative_path == file.relative_path) {
        return std::unexpected(ClientConfigError::invalid_skill_path(file.relative_path));
      }
    }
    QM_TRY(plan_file_edit(plan, join_path(skills_dir, file.relative_path), file.content, "write Quillmesh skill file",
                          false));
  }
  return {};
}

ClientConfigResult<void> plan_skill_file_removals(ConfigPlan& plan, const std::string& skills_dir,
                                                  std::span<const std::string> relative_paths) {
  for (const std::string& relative : relative_paths) {
    QM_TRY(validate_skill_relative_path(relative));
    QM_TRY(plan_file_edit(plan, join_path(skills_dir, relative), std::nullopt, "remove Quillmesh skill file", false));
  }
  return {};
}

}  // namespace qm
