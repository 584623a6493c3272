// Where the skills commands find Codex's instruction file. The guidance block
// itself, with Codex's installed-skills section, is `client_guidance_text`.
#pragma once

#include <string>

namespace qm::skills {

// "AGENTS.md" in the Codex home.
[[nodiscard]] std::string codex_agents_md_path();

}  // namespace qm::skills
