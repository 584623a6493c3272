// Guidance block text and the Codex installed-skills section.
#include "core/skills/skill_guidance.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/skill_listing.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm::skills {

std::string codex_installed_skills_section() {
  DirectoryListing listing(join_path(state_dir_or_dot(), "skills"));
  if (!listing.is_open()) return {};
  std::vector<std::string> stems;
  while (auto stem = next_codex_provenance_stem(listing)) stems.push_back(std::move(*stem));
  if (stems.empty()) return {};
  std::ranges::sort(stems);
  std::string out =
      "\n### Installed Quillmesh Skills\n\n"
      "These workspace skills are installed under `~/.agents/skills/` by the\n"
      "Quillmesh Knackhouse (`quillmesh skills`). When a task matches one, load it by\n"
      "reading its SKILL.md before acting:\n\n";
  for (const std::string& stem : stems) {
    const auto record = read_provenance(service::skill_provenance_path(stem, "codex"));
    const std::string version = record && !record->version.empty() ? record->version : "unknown";
    out += fmt::format("- `{0}` (version {1}) \u2014 read `~/.agents/skills/{0}/SKILL.md` and follow it.\n", stem,
                       version);
  }
  return out;
}

std::string guidance_block_text(std::string_view url) { return guidance_text(url) + codex_installed_skills_section(); }

std::string codex_agents_md_path() { return join_path(codex_home_dir(), "AGENTS.md"); }

}  // namespace qm::skills
