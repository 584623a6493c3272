// The managed guidance block as the skills commands write it: the template
// for the connected URL and, for Codex, the "Installed Quillmesh Skills"
// section listing the registry skills installed into Codex's skill folder.
#pragma once

#include <string>
#include <string_view>

namespace qm::skills {

// The installed-skills section for the Codex provenance records of the state
// directory (slugs in byte order); empty when there is none.
[[nodiscard]] std::string codex_installed_skills_section();

// The guidance template with the URL, followed by the Codex section.
[[nodiscard]] std::string guidance_block_text(std::string_view url);

// "AGENTS.md" in the Codex home.
[[nodiscard]] std::string codex_agents_md_path();

}  // namespace qm::skills
