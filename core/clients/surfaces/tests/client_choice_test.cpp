// Tests of the recorded choice of tools and the decision built on it.
#include "core/clients/surfaces/client_choice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/clients/entry_ownership.hpp"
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
  // An entry carrying the reference to the key Quillmesh keeps is Quillmesh's;
  // one without any credential that no record names is the user's.
  sandbox.write("home/.hermes/config.yaml",
                "mcp_servers:\n  quill-mesh:\n    url: \"https://qm.example/mcp\"\n    headers:\n"
                "      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n");
  sandbox.write("home/.config/opencode/opencode.json", R"({"mcp":{"quill-mesh":{"url":"https://qm.example/mcp"}}})");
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

  // Only the record's tools take hooks.
  ASSERT_TRUE(record_client_choice(Keys{"claude", "grok"}));
  EXPECT_EQ(chosen_clients(), (Keys{"claude", "grok"}));
  ASSERT_EQ(managed_hook_clients().size(), 1u);
  EXPECT_EQ(managed_hook_clients().front().runtime, "claude-code");
}

TEST_F(ClientChoiceTest, ADamagedRecordChoosesNoToolAndIsNamed) {
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "x\n");
  // Cut, empty, not an object, wrong types, an unknown tool, an unknown or missing schema.
  for (const char* text : {"{\"schema\":1,\"clients\":", "", "[]", R"({"schema":1,"clients":7})",
                           R"({"schema":1,"clients":"claude,Codex"})", R"({"schema":1,"clients":"codex,frob"})",
                           R"({"schema":9,"clients":"codex"})", R"({"clients":"codex"})"}) {
    sandbox.write("state/client-choice.json", text);
    EXPECT_EQ(read_client_choice_record().state, ClientChoiceState::damaged) << text;
    EXPECT_EQ(read_client_choice(), Keys{}) << text;
    EXPECT_EQ(chosen_clients(), Keys{}) << text;
    // Nothing is written over a damaged record.
    ASSERT_TRUE(pin_client_choice());
    EXPECT_EQ(sandbox.read("state/client-choice.json"), text);
  }
  const auto notice = client_choice_damage_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, client_choice_path() +
                         " cannot be read; run 'quillmesh setup apply --clients <list>' to record your tools again");
  EXPECT_FALSE(client_choice_unreadable_reason());
}

TEST_F(ClientChoiceTest, ARecordThatCannotBeOpenedIsNamedWithItsRemovalFirst) {
  // A folder in the record's place: setup cannot write over it, so the
  // repair removes it first.
  std::filesystem::create_directories(sandbox.path("state/client-choice.json"));
  EXPECT_EQ(read_client_choice_record().state, ClientChoiceState::damaged);
  EXPECT_EQ(client_choice_unreadable_reason(), "it is a folder");
  const auto notice = client_choice_damage_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, client_choice_path() +
                         " cannot be read (it is a folder); remove it, then run 'quillmesh setup apply --clients "
                         "<list>' to record your tools again");
}

TEST_F(ClientChoiceTest, PinningBeforeAnyRecordKeepsWhatTracesShowAndNothingMore) {
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "x\n");
  ASSERT_TRUE(pin_client_choice());
  EXPECT_EQ(read_client_choice(), Keys{"claude"});
  // A product file written afterwards (as a skills command writes one) makes no tool chosen.
  sandbox.write("home/.grok/skills/quillmesh/SKILL.md", "x\n");
  EXPECT_EQ(chosen_clients(), Keys{"claude"});
  // A recorded choice is never changed by pinning.
  ASSERT_TRUE(record_client_choice(Keys{"hermes"}));
  ASSERT_TRUE(pin_client_choice());
  EXPECT_EQ(read_client_choice(), Keys{"hermes"});
}

// The tools a recovery kept files of are named beside the choice, which they
// do not join, until a command that states the choice writes it anew; with no
// valid record nothing is written.
TEST_F(ClientChoiceTest, EntriesARecoveryKeptAreNamedUntilTheChoiceIsStatedAgain) {
  const Keys claude{"claude"};
  ASSERT_TRUE(note_entries_written(claude));
  EXPECT_FALSE(std::filesystem::exists(client_choice_path())) << "no record is made for them";
  sandbox.write("state/client-choice.json", "{");
  ASSERT_TRUE(note_entries_written(claude));
  EXPECT_EQ(sandbox.read("state/client-choice.json"), "{") << "a damaged record is never written over";

  ASSERT_TRUE(record_client_choice(Keys{"codex", "grok"}));
  EXPECT_FALSE(records_name_tool(ClientKind::ClaudeCode));
  ASSERT_TRUE(note_entries_written(claude));
  ASSERT_TRUE(note_entries_written(Keys{"hermes", "claude"}));
  EXPECT_EQ(read_client_choice(), (Keys{"codex", "grok"}));
  EXPECT_TRUE(records_name_tool(ClientKind::ClaudeCode));
  EXPECT_TRUE(records_name_tool(ClientKind::Hermes));
  EXPECT_FALSE(records_name_tool(ClientKind::OpenCode));
  ASSERT_TRUE(record_client_choice(Keys{"codex", "grok"}));
  EXPECT_FALSE(records_name_tool(ClientKind::ClaudeCode)) << "the stated choice settles them";
}

// A tool that keeps the user's own entry is no tool Quillmesh connects, chosen
// or not: the commands that set tools up leave it out, and the hook repair
// passes it by; the tools whose entry is Quillmesh's (its managed block, the
// reference to its own key) stay, whatever their URL.
TEST_F(ClientChoiceTest, AToolKeepingTheUsersOwnEntryIsNotConnected) {
  constexpr std::string_view kUrl = "https://qm.example/mcp";
  sandbox.set_env("CODEX_HOME", std::nullopt);
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp","clients":"claude,codex,hermes"})");
  ASSERT_TRUE(record_client_choice(Keys{"claude", "codex", "grok", "hermes"}));
  const std::string own_claude = R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://mine.example/mcp",)"
                                 R"("headers":{"Authorization":"Bearer my-own-token"}}}})";
  sandbox.write("home/.claude.json", own_claude);
  sandbox.write("home/.codex/config.toml",
                "model = \"o3\"\n\n# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\n"
                "url = \"https://moved.example/mcp\"\n# <<< quill-mesh devkit (managed) <<<\n");
  sandbox.write("home/.hermes/config.yaml",
                "mcp_servers:\n  quill-mesh:\n    url: \"https://qm.example/mcp\"\n    headers:\n"
                "      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n");
  sandbox.write("home/.grok/config.toml", "[mcp_servers.quill-mesh]\nurl = \"\"\ncommand = \"my-own-proxy\"\n");
  const std::vector<ClientFiles> map = client_file_map();
  struct Case {
    const char* client;
    std::optional<std::string> kept;
  };
  for (const Case& c : {Case{"claude", "https://mine.example/mcp"}, Case{"codex", std::nullopt},
                        Case{"grok", std::string()}, Case{"opencode", std::nullopt}, Case{"hermes", std::nullopt}}) {
    EXPECT_EQ(kept_by_user(*find_client(map, c.client), kUrl), c.kept) << c.client;
  }
  EXPECT_EQ(tools_to_connect(Keys{"hermes", "claude", "grok", "codex", "opencode"}, kUrl),
            (Keys{"hermes", "codex", "opencode"}));

  // Claude is chosen but takes no hook while it keeps the entry; Codex,
  // whose hooks file is missing, is the one to repair.
  std::vector<std::string> runtimes;
  for (const HookTarget& target : managed_hook_clients()) runtimes.push_back(target.runtime);
  EXPECT_EQ(runtimes, Keys{"codex"});
  ASSERT_EQ(hook_clients_to_repair().size(), 1u);
  ensure_agent_hooks_current();
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.claude/settings.json")));
  EXPECT_NE(sandbox.read("home/.codex/hooks.json").find("hook-event --runtime codex"), std::string::npos);
  EXPECT_TRUE(hook_clients_to_repair().empty());
  EXPECT_EQ(sandbox.read("home/.claude.json"), own_claude);

  // The user renames their entry: Claude is connected like any chosen tool.
  sandbox.write("home/.claude.json", R"({"mcpServers":{"mine":{"url":"https://mine.example/mcp"}}})");
  EXPECT_FALSE(kept_by_user(*find_client(map, "claude"), kUrl));
  ASSERT_EQ(hook_clients_to_repair().size(), 1u);
  EXPECT_EQ(hook_clients_to_repair().front().runtime, "claude-code");
}

}  // namespace
}  // namespace qm
