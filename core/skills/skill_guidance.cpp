// Codex's instruction file for the skills commands.
#include "core/skills/skill_guidance.hpp"

#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/tool_homes.hpp"

namespace qm::skills {

std::string codex_agents_md_path() { return join_path(codex_home_dir(), "AGENTS.md"); }

}  // namespace qm::skills
