// Tests of the recorded choice of tools and the decision built on it.
#include "core/clients/surfaces/client_choice.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ClientChoiceTest : public testing::SandboxTest {};

using Keys = std::vector<std::string>;

TEST_F(ClientChoiceTest, WithoutARecordTracesDecideAndAnEmptyFolderIsNone) {
  EXPECT_FALSE(read_client_choice().has_value());
  EXPECT_EQ(chosen_clients(), Keys{});
  // What a removal leaves: emptied skill folders, a guidance file without the block.
  std::filesystem::create_directories(sandbox.path("home/.claude/skills/quillmesh/references"));
  std::filesystem::create_directories(sandbox.path("home/.agents/skills/quillmesh"));
  sandbox.write("home/.claude/CLAUDE.md", "my own notes\n");
  EXPECT_EQ(chosen_clients(), Keys{});
  // Traces: a skill file, the guidance block, the MCP entry, or the manifest's list.
  sandbox.write("home/.agents/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\n");
  sandbox.write("home/.grok/AGENTS.md",
                "# >>> quill-mesh devkit (managed) >>>\nx\n# <<< quill-mesh devkit (managed) <<<\n");
  sandbox.write("home/.hermes/config.yaml", "mcp_servers:\n  quill-mesh:\n    url: \"https://qm.example/mcp\"\n");
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp","clients":"openclaw"})");
  EXPECT_EQ(chosen_clients(), (Keys{"codex", "grok", "hermes", "openclaw"}));
}

TEST_F(ClientChoiceTest, ARecordedChoiceIsTheOnlyAnswer) {
  // Every tool shows traces, but the record names one: only it is chosen.
  for (const char* dir : {".claude", ".agents", ".grok", ".config/opencode", ".hermes", ".openclaw"}) {
    sandbox.write(std::string("home/") + dir + "/skills/quillmesh/SKILL.md", "x\n");
  }
  sandbox.write("state/manifest.json", R"({"clients":"claude,codex,grok,opencode,hermes,openclaw"})");
  ASSERT_TRUE(record_client_choice(Keys{"openclaw", "codex", "nope"}));
  EXPECT_EQ(read_client_choice(), (Keys{"codex", "openclaw"}));
  EXPECT_EQ(chosen_clients(), (Keys{"codex", "openclaw"}));

  // An empty choice is a choice: no tool.
  ASSERT_TRUE(record_client_choice(Keys{}));
  EXPECT_EQ(read_client_choice(), Keys{});
  EXPECT_EQ(chosen_clients(), Keys{});
  EXPECT_EQ(managed_hook_clients().size(), 0u);

  // Adding keeps what was chosen.
  ASSERT_TRUE(add_to_client_choice(Keys{"grok"}));
  ASSERT_TRUE(add_to_client_choice(Keys{"claude", "grok"}));
  EXPECT_EQ(chosen_clients(), (Keys{"claude", "grok"}));
  ASSERT_EQ(managed_hook_clients().size(), 1u);
  EXPECT_EQ(managed_hook_clients().front().runtime, "claude-code");
}

TEST_F(ClientChoiceTest, ADamagedRecordChoosesNoTool) {
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "x\n");
  for (const char* text : {"{", "[]", R"({"clients":7})", R"({"clients":"claude,Codex"})"}) {
    sandbox.write("state/client-choice.json", text);
    EXPECT_EQ(read_client_choice(), Keys{}) << text;
    EXPECT_EQ(chosen_clients(), Keys{}) << text;
  }
}

TEST_F(ClientChoiceTest, AddingBeforeAnyRecordStartsFromWhatTracesShow) {
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "x\n");
  ASSERT_TRUE(add_to_client_choice(Keys{"hermes"}));
  EXPECT_EQ(read_client_choice(), (Keys{"claude", "hermes"}));
}

}  // namespace
}  // namespace qm
