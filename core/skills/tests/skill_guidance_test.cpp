// Tests of the guidance block text with the Codex installed-skills section.
#include "core/skills/skill_guidance.hpp"

#include <gtest/gtest.h>

#include "core/clients/surfaces/client_setup_edits.hpp"
#include "testing/sandbox.hpp"

namespace qm::skills {
namespace {

class SkillGuidance : public testing::SandboxTest {};

TEST_F(SkillGuidance, CodexSectionListsCodexRecordsInByteOrder) {
  const std::string url = "https://qm.example/mcp";
  EXPECT_EQ(client_guidance_text("codex", url), guidance_text(url));  // no records: the template alone
  // A record counts for the client in its file name: Claude's copy does not bring the section into
  // Codex's text.
  sandbox.write("state/skills/other.claude.provenance", R"({"version":"5"})");
  EXPECT_EQ(client_guidance_text("codex", url), guidance_text(url));

  // The records are written in reverse of the expected order, so the result cannot come from
  // creation order: the byte "9" sorts before "z". The second record has no version member and
  // must still be listed, as "version unknown".
  sandbox.write("state/skills/zeta.codex.provenance", R"({"version":"2.1"})");
  sandbox.write("state/skills/9lives.codex.provenance", R"({"schema":1})");
  // Only Codex's block lists the skills installed into Codex.
  EXPECT_EQ(client_guidance_text("claude", url), guidance_text(url));
  // The section is appended, and the template before it stays byte for byte the same.
  EXPECT_EQ(client_guidance_text("codex", url),
            guidance_text(url) +
                "\n### Installed Quillmesh Skills\n\n"
                "These workspace skills are installed under `~/.agents/skills/` by the\n"
                "Quillmesh Knackhouse (`quillmesh skills`). When a task matches one, load it by\n"
                "reading its SKILL.md before acting:\n\n"
                "- `9lives` (version unknown) \u2014 read `~/.agents/skills/9lives/SKILL.md` and follow it.\n"
                "- `zeta` (version 2.1) \u2014 read `~/.agents/skills/zeta/SKILL.md` and follow it.\n");
}

TEST_F(SkillGuidance, CodexHomeDecidesTheAgentsFile) {
  // An empty CODEX_HOME counts as unset. A set one stands for the .codex directory itself, so
  // AGENTS.md lies directly in it.
  sandbox.set_env("CODEX_HOME", "");
  EXPECT_EQ(codex_agents_md_path(), sandbox.home() + "/.codex/AGENTS.md");
  sandbox.set_env("CODEX_HOME", sandbox.path("codex"));
  EXPECT_EQ(codex_agents_md_path(), sandbox.path("codex") + "/AGENTS.md");
}

}  // namespace
}  // namespace qm::skills
