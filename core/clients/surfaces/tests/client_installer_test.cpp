// The installer summary.
#include "core/clients/surfaces/client_installer.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Checks the text run_client_installer() appends for a list of chosen tools: a header, then one
// section for each tool in map order. The flag after the URL selects the long form, with skill,
// picker and hook lines, or the short form without them. Configuration files written to the
// sandbox beforehand change the result, through the integration line and the kept-entry notice.
// The variables that move tool directories are cleared first, so that the expected paths can be
// built from the sandbox's home.
class ClientInstallerTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
};

TEST_F(ClientInstallerTest, DetailedSummaryInMapOrder) {
  const std::string& h = sandbox.home();
  std::vector<PlannedFileChange> changes;
  // Only Claude's configuration has a planned change, yet the Codex section is still expected in
  // full.
  changes.push_back(PlannedFileChange{.path = h + "/.claude.json",
                                      .label = "x",
                                      .before = std::nullopt,
                                      .after = "{}",
                                      .is_private = false,
                                      .action = ChangeAction::create});
  // The text already present must survive, which shows that the summary is appended and does not
  // replace the string.
  std::string out = "before\n";
  // The tools are passed as codex, claude. The header's "clients:" line keeps that order, while
  // the sections below it follow the map, so Claude Code comes first.
  run_client_installer(out, std::vector<std::string>{"codex", "claude"}, "https://qm.example/mcp", true, changes);
  EXPECT_EQ(out,
            "before\n"
            "Quillmesh devkit installer\n"
            "  OS:                Linux\n"
            "  QM MCP URL:        https://qm.example/mcp\n"
            "  clients:           codex claude\n"
            "  Linear / GitHub:   not configured (Quillmesh-only by design)\n"
            "  docs ref:          halvorn-labs/quill-mesh-devkit @ main\n"
            "\n"
            "Claude Code:\n"
            "  install skill -> " +
                h +
                "/.claude/skills/quillmesh\n"
                "  install workspace picker -> " +
                h +
                "/.claude/skills/quillmesh-session-workspace/SKILL.md (type /quillmesh-session-workspace)\n"
                "  install wake session hook -> " +
                h +
                "/.claude/settings.json\n"
                "  updated managed QM block in " +
                h +
                "/.claude/CLAUDE.md\n"
                "  write Claude MCP config -> " +
                h +
                "/.claude.json\n"
                "Codex:\n"
                "  install skill -> " +
                h +
                "/.agents/skills/quillmesh\n"
                "  install workspace picker -> " +
                h +
                "/.codex/prompts/quillmesh-session-workspace.md (type /prompts:quillmesh-session-workspace)\n"
                "  install wake session hook -> " +
                h +
                "/.codex/hooks.json\n"
                "  updated managed QM block in " +
                h +
                "/.codex/AGENTS.md\n"
                "  configured Codex QM MCP in " +
                h + "/.codex/config.toml\n");
}

TEST_F(ClientInstallerTest, ShortSummaryAndIntegrationStatus) {
  const std::string& h = sandbox.home();
  // An empty `linear` object in opencode's file leaves the integration line at "not configured",
  // even though opencode is one of the tools passed in.
  sandbox.write("home/.config/opencode/opencode.json", R"({"mcp":{"linear":{}}})");
  std::string out;
  run_client_installer(out, std::vector<std::string>{"openclaw", "opencode", "grok"}, "u", false, {});
  EXPECT_NE(out.find("  Linear / GitHub:   not configured (Quillmesh-only by design)\n"), std::string::npos);
  // The three sections are searched for as one unbroken text, so the search fails if their order
  // changes or if a skill, picker or hook line slips in between. The tools are passed in reverse,
  // which shows again that the map decides the order.
  EXPECT_NE(
      out.find("Grok Build:\n  updated managed QM block in " + h + "/.grok/AGENTS.md\n  configured Grok QM MCP in " +
               h + "/.grok/config.toml\nopencode:\n  updated managed QM block in " + h +
               "/.config/opencode/AGENTS.md\n  updated opencode MCP URL in " + h +
               "/.config/opencode/opencode.json\nOpenClaw:\n  updated managed QM block in " + h +
               "/.openclaw/workspace/AGENTS.md\n  updated OpenClaw MCP URL in " + h +
               "/.openclaw/openclaw.json\n  next: authorize OpenClaw against Quillmesh with `openclaw mcp login "
               "quill-mesh`\n"),
      std::string::npos)
      << out;
  // A `github` server in the Hermes configuration switches the integration line to "manually
  // configured".
  sandbox.write("home/.hermes/config.yaml", "mcp_servers:\n  github:\n    url: x\n");
  // A new string is used because the installer appends; the earlier output would otherwise remain
  // in front of this one.
  std::string with_hermes;
  run_client_installer(with_hermes, std::vector<std::string>{"hermes"}, "u", false, {});
  EXPECT_NE(with_hermes.find("  Linear / GitHub:   manually configured (not changed)\n"), std::string::npos);
  std::string empty;
  // An empty list prints no header either, even with the long form requested.
  run_client_installer(empty, {}, "u", true, {});
  // No tool: one line that nothing was written, no summary of an empty list.
  EXPECT_EQ(empty,
            "No coding tool is set up for Quillmesh; no tool's files were changed (choose tools with 'quillmesh setup "
            "apply --clients <list>').\n");
}

TEST_F(ClientInstallerTest, AToolKeepingTheUsersOwnEntryIsNamedAsKeptWithNothingInstalled) {
  const std::string& h = sandbox.home();
  // The entry has the managed name, but its server is on another origin and its token comes from a
  // variable of the user's, so it counts as the user's own.
  sandbox.write("home/.codex/config.toml",
                "[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\nbearer_token_env_var = \"MINE\"\n");
  std::string out;
  run_client_installer(out, std::vector<std::string>{"codex", "grok"}, "https://qm.example/mcp", true, {});
  // Cuts out the Codex section, from its heading up to Grok's. This relies on Codex coming before
  // Grok in the map.
  const std::string codex = out.substr(out.find("Codex:\n"), out.find("Grok Build:\n") - out.find("Codex:\n"));
  // Comparing the whole section, not searching in it, proves that no install line is printed for
  // Codex beside the notice.
  EXPECT_EQ(codex, "Codex:\n  kept the manually configured quill-mesh MCP entry (at https://mine.example/mcp) in " + h +
                       "/.codex/config.toml; Quillmesh does not connect Codex\n");
  // The other tool is reported as set up.
  EXPECT_NE(out.find("Grok Build:\n  install skill -> " + h + "/.grok/skills/quillmesh\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm
