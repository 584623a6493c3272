// Tests of the workspace selector verdict over fixture homes: the manifest
// rows, the entry rows, the client summaries and the issue suppression when
// the manifest itself is the problem.
#include "core/clients/surfaces/workspace_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// The same address that SetUp writes into the manifest, so entries built by claude() count as
// entries of the connected server unless a test passes another url.
constexpr std::string_view kUrl = "https://quillmesh.example/mcp";
// With a single workspace the server default is unambiguous, so an empty selector and an entry
// without a header are both healthy.
const std::vector<WorkspaceEntry> kOne = {{"ws-1", "team-a", "Team A"}};
// With two workspaces the same empty selector is a missing choice. The second field is the slug,
// which the report gives as the active workspace: selector "ws-2" yields "team-b".
const std::vector<WorkspaceEntry> kTwo = {{"ws-1", "team-a", "Team A"}, {"ws-2", "team-b", "Team B"}};

// Spells out the repair sentence apart from the code under test, so a change of its wording there
// fails these tests.
std::string run_text(std::string_view command) {
  return "Run: " + std::string(command) + ". Restart the affected client sessions after repair.";
}

class WorkspaceSelectorStates : public testing::SandboxTest {
 protected:
  // Gives each test a connected manifest and a recorded tool choice, but no client file; a test
  // adds the client files it needs through claude(), codex() or a direct write.
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_HOME", "QM_QUIET"}) {
      // These are cleared because a value inherited from the developer's shell, such as
      // CODEX_HOME, would send the lookup to a directory other than the one under the sandbox home
      // that the fixtures write to.
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.write("state/manifest.json", R"({"url":"https://quillmesh.example/mcp"})");
    // The entries below are Quillmesh's: the recorded choice names their tools.
    sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude,codex,grok,opencode,hermes,openclaw"})");
  }
  // A Claude file with a global entry and, when given, a project entry.
  void claude(const std::optional<std::string>& global, const std::optional<std::string>& project = std::nullopt,
              std::string_view url = kUrl) {
    // An unset header and an empty one both leave out the "headers" object, so claude("") stands
    // for an entry that relies on the server default.
    auto entry = [&](const std::optional<std::string>& header) {
      nlohmann::ordered_json e = {{"type", "http"}, {"url", url}};
      if (header && !header->empty()) e["headers"] = {{"X-Quillmesh-Workspace", *header}};
      return e;
    };
    nlohmann::ordered_json doc = {{"mcpServers", {{"quill-mesh", entry(global)}}}};
    // The project path comes back in the report as part of the entry's location:
    // "project:/src/app", next to "global" for the top-level entry.
    if (project) doc["projects"] = {{"/src/app", {{"mcpServers", {{"quill-mesh", entry(project)}}}}}};
    sandbox.write("home/.claude.json", doc.dump(2));
  }
  // Writes CRLF line endings, so each test that reads this file also covers TOML with Windows line
  // ends. An empty header leaves out the http_headers line.
  void codex(std::string_view header) {
    std::string text = "# my codex\r\n[mcp_servers.quill-mesh]\r\nurl = \"https://quillmesh.example/mcp\"\r\n";
    if (!header.empty()) text += "http_headers = { \"X-Quillmesh-Workspace\" = \"" + std::string(header) + "\" }\r\n";
    sandbox.write("home/.codex/config.toml", text);
  }
  // Serializes the rows and parses them again as ordered JSON. The ordered type matters: tests
  // check that the manifest row comes first and the clients follow in a fixed order, which the
  // default sorted object would hide.
  static nlohmann::ordered_json surfaces(const WorkspaceSelectorReport& r) {
    return nlohmann::ordered_json::parse(json::write_compact(json::Value(r.surfaces)));
  }
};

// Walks the outcomes of the manifest's selector with an empty client list and no client file, so
// health and repair here depend on the manifest alone.
TEST_F(WorkspaceSelectorStates, ManifestRowsFixActiveWorkspaceAndRepair) {
  struct Case {
    std::string selector;
    std::vector<WorkspaceEntry> workspaces;
    std::string status, active, reason;
    // Doubles as the health flag of the case: no repair means the report must be healthy and carry
    // no manifest issue.
    std::optional<std::string> repair;
  };
  const std::string pick = run_text("quillmesh workspace list, then quillmesh workspace use <slug-or-id>");
  const std::string access =
      "Check workspace access for the signed-in account. After access is restored, run: quillmesh workspace list.";
  // An unknown selector gives two different repairs: with two workspaces the user can pick
  // another, while with none there is nothing to pick and the advice is to check access.
  const std::vector<Case> cases = {
      {"ws-2", kTwo, "configured", "team-b", "The CLI manifest selects workspace 'ws-2'.", std::nullopt},
      {"gone", kTwo, "stale", "gone",
       "workspace selector is stale in the active environment: 'gone' is not accessible.", pick},
      {"gone", {}, "stale", "gone", "No accessible workspace was returned for the signed-in account.", access},
      {"", kOne, "configured", "team-a", "The CLI uses the credential-bound server default.", std::nullopt},
      {"", kTwo, "missing", "<none>",
       "workspace selector is missing for 2 accessible workspaces. Select one in the CLI manifest.", pick},
      {"", {}, "missing", "<none>", "No accessible workspace was returned for the signed-in account.", access},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + "/" + std::to_string(c.workspaces.size()));
    const WorkspaceSelectorReport r = client_workspace_selector_states(c.selector, c.workspaces, {});
    const nlohmann::ordered_json m = surfaces(r)["cli_manifest"];
    // The manifest row has to come before any client row.
    EXPECT_EQ(surfaces(r).begin().key(), "cli_manifest");
    EXPECT_EQ(m["status"], c.status);
    EXPECT_EQ(m["selector"], c.selector.empty() ? "<none>" : c.selector);
    EXPECT_EQ(m["selector_state"], c.selector.empty() ? "absent" : "explicit");
    EXPECT_EQ(m["reason"], c.reason);
    EXPECT_EQ(m["path"], sandbox.path("state/manifest.json"));
    EXPECT_EQ(r.active_workspace, c.active);
    EXPECT_EQ(r.healthy, !c.repair);
    EXPECT_EQ(r.repair, c.repair);
    if (c.repair) {
      EXPECT_EQ(m["repair"], *c.repair);
      // Stops the test here when the issue is absent, since the next line dereferences it.
      ASSERT_TRUE(r.manifest_issue);
      EXPECT_EQ(r.manifest_issue->first, c.reason);
    } else {
      // A configured manifest still holds a repair text internally for entries that disagree with
      // it; the row must show null all the same.
      EXPECT_TRUE(m["repair"].is_null());
      EXPECT_FALSE(r.manifest_issue);
    }
  }
}

// Crosses the manifest's selector with one Claude header and checks that entry and client agree,
// as they must when the client is named by the manifest and has a single entry.
TEST_F(WorkspaceSelectorStates, EntryHeadersAgainstTheExpectedWorkspace) {
  struct Case {
    std::string selector;
    std::vector<WorkspaceEntry> workspaces;
    std::string header, status;
  };
  // A header "team-a" is stale under an empty selector even with one workspace, because the entry
  // pins what the CLI leaves to the default. Selector "ws-1" with header "team-a" is configured,
  // as id and slug name the same workspace. Selector and header "gone" are stale despite being
  // equal, since no accessible workspace has that name.
  const std::vector<Case> cases = {
      {"", kOne, "", "configured"},           {"", kTwo, "", "missing"},
      {"", kOne, "team-a", "stale"},          {"ws-1", kTwo, "team-a", "configured"},
      {"team-a", kTwo, "ws-1", "configured"}, {"ws-1", kTwo, "", "missing"},
      {"ws-1", kTwo, "team-b", "stale"},      {"gone", kTwo, "gone", "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + "/" + c.header + "/" + std::to_string(c.workspaces.size()));
    // Rewrites the Claude file on each round, so no header carries over from the previous case.
    claude(c.header);
    const WorkspaceSelectorReport r = client_workspace_selector_states(c.selector, c.workspaces, {"claude"});
    const nlohmann::ordered_json client = surfaces(r)["claude"];
    ASSERT_EQ(client["entries"].size(), 1U);
    const nlohmann::ordered_json entry = client["entries"][0];
    EXPECT_EQ(entry["name"], "quill-mesh");
    EXPECT_EQ(entry["scope"], "global");
    EXPECT_EQ(entry["status"], c.status);
    EXPECT_EQ(entry["selector"], c.header.empty() ? "<none>" : c.header);
    EXPECT_EQ(client["status"], c.status);
    EXPECT_EQ(entry["repair"].is_null(), c.status == "configured");
    if (c.status == "configured") {
      // Holds for each configured case: the empty selector falls back to the only workspace, and
      // "ws-1" and "team-a" both resolve to the slug "team-a".
      EXPECT_EQ(r.active_workspace, "team-a");
    }
  }
}

TEST_F(WorkspaceSelectorStates, OneWorkspaceWithoutHeadersIsHealthy) {
  claude("");
  codex("");
  const WorkspaceSelectorReport r = client_workspace_selector_states("", kOne, {"claude", "codex"});
  EXPECT_TRUE(r.healthy);
  EXPECT_FALSE(r.repair);
  EXPECT_TRUE(r.issues.empty());
  const nlohmann::ordered_json s = surfaces(r);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Tools that are neither named nor connected get no row, so exactly these three keys are
  // expected, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"cli_manifest", "claude", "codex"}));
  EXPECT_EQ(s["codex"]["status"], "configured");
  EXPECT_EQ(s["codex"]["selector_state"], "absent");
  EXPECT_EQ(s["codex"]["reason"],
            "MCP entry exists; workspace selector is absent. The CLI and this entry use the credential-bound server "
            "default.");
}

// The project entry alone is wrong: "team-a" is the slug of the selected "ws-1", while "team-b"
// belongs to the other workspace. One stale entry is enough to make the whole client stale and the
// report unhealthy.
TEST_F(WorkspaceSelectorStates, DifferingGlobalAndProjectHeadersAreMixed) {
  claude("team-a", "team-b");
  const WorkspaceSelectorReport r = client_workspace_selector_states("ws-1", kTwo, {"claude"});
  const nlohmann::ordered_json c = surfaces(r)["claude"];
  EXPECT_EQ(c["selector"], "<mixed>");
  EXPECT_EQ(c["selector_state"], "mixed");
  EXPECT_EQ(c["status"], "stale");
  EXPECT_EQ(c["reason"], "MCP entries exist; one or more workspace selectors do not match the CLI manifest.");
  ASSERT_EQ(c["entries"].size(), 2U);
  EXPECT_EQ(c["entries"][0]["status"], "configured");
  EXPECT_EQ(c["entries"][1]["status"], "stale");
  EXPECT_EQ(c["entries"][1]["scope"], "project:/src/app");
  EXPECT_EQ(c["entries"][1]["reason"], "MCP entry exists; workspace selector is 'team-b'. Expected workspace: ws-1.");
  // The matching global entry adds no issue, so the single one belongs to the project entry.
  ASSERT_EQ(r.issues.size(), 1U);
  EXPECT_EQ(r.issues[0].message, "claude:quill-mesh [project:/src/app] in " + sandbox.path("home/.claude.json") +
                                     ": MCP entry exists; workspace selector is 'team-b'. Expected workspace: ws-1.");
  // The manifest itself is healthy here, yet its own command is the advice: running it again is
  // the repair offered for entries that drifted from it.
  EXPECT_EQ(r.repair, run_text("quillmesh workspace use ws-1"));
  EXPECT_FALSE(r.healthy);
}

// With the selector "gone" all three entries are stale, but their cause is the manifest. The
// clients therefore show the manifest's reason, no entry issue is raised, and the overall repair
// holds the manifest's sentence a single time.
TEST_F(WorkspaceSelectorStates, StaleManifestSuppressesEntryIssuesAndListsEachRepairOnce) {
  claude("team-a", "team-b");
  codex("team-a");
  const WorkspaceSelectorReport r = client_workspace_selector_states("gone", kTwo, {"claude", "codex"});
  const std::string manifest_reason =
      "workspace selector is stale in the active environment: 'gone' is not accessible.";
  const nlohmann::ordered_json s = surfaces(r);
  EXPECT_EQ(s["claude"]["reason"], manifest_reason);
  EXPECT_EQ(s["codex"]["reason"], manifest_reason);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_EQ(r.repair, run_text("quillmesh workspace list, then quillmesh workspace use <slug-or-id>"));
}

TEST_F(WorkspaceSelectorStates, UnusableFilesAndForeignOrigins) {
  // Cut off in the middle of the object, so the file can be read but not parsed. That yields
  // "stale" and "invalid" rather than a missing entry.
  sandbox.write("home/.claude.json", "{\"mcpServers\": {\"quill-mesh\": ");
  codex("");
  sandbox.write("home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://other.example/mcp\"\n");
  // At a server none of the user's environments is on, Codex's entry is the
  // user's own: kept, no issue.
  const WorkspaceSelectorReport own = client_workspace_selector_states("", kOne, {"claude", "codex"});
  const nlohmann::ordered_json kept = surfaces(own);
  EXPECT_EQ(kept["codex"]["status"], "kept_by_user");
  EXPECT_TRUE(kept["codex"]["repair"].is_null());
  // Finding the text at position 0 makes this a prefix check; the rest of the sentence is left
  // open.
  EXPECT_EQ(kept["codex"]["reason"].get<std::string>().rfind(
                "codex keeps its manually configured Quillmesh MCP entry (at https://other.example/mcp)", 0),
            0u);
  // The one issue is the broken Claude file; the kept Codex entry adds none.
  EXPECT_EQ(own.issues.size(), 1U);
  // On another environment's origin it is Quillmesh's, at the wrong origin.
  sandbox.write("state/envs/other/manifest.json", R"({"url":"https://other.example/mcp"})");
  const WorkspaceSelectorReport r = client_workspace_selector_states("", kOne, {"claude", "codex"});
  const nlohmann::ordered_json s = surfaces(r);
  const std::string claude_path = sandbox.path("home/.claude.json");
  EXPECT_EQ(s["claude"]["status"], "stale");
  EXPECT_EQ(s["claude"]["selector"], "<invalid>");
  EXPECT_EQ(s["claude"]["selector_state"], "invalid");
  EXPECT_EQ(s["claude"]["repair"], "Repair the client configuration manually in " + claude_path +
                                       ". Check file access and the MCP entry and header layout. Then run: "
                                       "quillmesh status --workspace.");
  EXPECT_EQ(s["codex"]["status"], "missing");
  EXPECT_EQ(s["codex"]["selector_state"], "origin_mismatch");
  EXPECT_TRUE(s["codex"]["entries"].empty());
  // No active environment is recorded in this test, so the repair names the list command and a
  // <profile> placeholder. The closing sentence about --force is added for an entry at another
  // origin.
  EXPECT_EQ(
      s["codex"]["repair"],
      run_text("quillmesh env list, then quillmesh env use <profile>") +
          " If the command refuses to replace a custom origin, review that origin before rerunning with --force.");
  ASSERT_EQ(r.issues.size(), 2U);
  // Issues follow the order of the client rows, so the second is Codex's. Its surface counts as
  // present because config.toml exists, even though no entry in it matches.
  EXPECT_TRUE(r.issues[1].surface_present);
  EXPECT_FALSE(r.healthy);

  // Not among the manifest's clients: unselected, no issue.
  const WorkspaceSelectorReport unselected = client_workspace_selector_states("", kOne, {"claude"});
  EXPECT_EQ(surfaces(unselected)["codex"]["status"], "unselected");
  EXPECT_TRUE(surfaces(unselected)["codex"]["repair"].is_null());
  EXPECT_EQ(unselected.issues.size(), 1U);
}

TEST_F(WorkspaceSelectorStates, MissingEntriesAndTheEnvironmentRepair) {
  // The trailing newline must not reach the repair text, which is expected to read "quillmesh env
  // use staging".
  sandbox.write("state/active", "staging\n");
  // Named by the manifest but without any file: a missing entry whose surface is absent.
  const WorkspaceSelectorReport r = client_workspace_selector_states("", kOne, {"grok"});
  const nlohmann::ordered_json s = surfaces(r);
  EXPECT_FALSE(s.contains("claude"));  // neither configured nor connected: no surface
  EXPECT_EQ(s["grok"]["selector_state"], "entry_missing");
  EXPECT_EQ(s["grok"]["status"], "missing");
  EXPECT_EQ(s["grok"]["repair"], run_text("quillmesh env use staging"));
  ASSERT_EQ(r.issues.size(), 1U);
  EXPECT_FALSE(r.issues[0].surface_present);

  // A connected tool outside the configured set still gets its surface.
  claude("");
  const nlohmann::ordered_json with_claude = surfaces(client_workspace_selector_states("", kOne, {}));
  // The entry itself is aligned, since one workspace needs no header, but the client list is
  // empty, so the row says "unselected" instead of "configured".
  EXPECT_EQ(with_claude["claude"]["status"], "unselected");
}

TEST(DescribeWorkspaceSelectorState, SecondPartByCondition) {
  const std::string set = "MCP entry exists; workspace selector is 'x'. ";
  const std::string absent = "MCP entry exists; workspace selector is absent. ";
  // Zero workspaces takes precedence over the other conditions, even over a selector that is said
  // to match.
  EXPECT_EQ(describe_workspace_selector_state("x", "s", true, 0),
            set + "No accessible workspace was returned for the signed-in account.");
  EXPECT_EQ(describe_workspace_selector_state("", "", false, 1),
            absent + "The CLI and this entry use the credential-bound server default.");
  EXPECT_EQ(describe_workspace_selector_state("x", "", false, 1), set + "Expected workspace: <none> (server default).");
  EXPECT_EQ(describe_workspace_selector_state("", "", false, 3),
            absent + "The CLI manifest must select one of 3 accessible workspaces.");
  EXPECT_EQ(describe_workspace_selector_state("x", "s", false, 2),
            set + "The saved workspace 's' is not accessible in the active environment.");
  // The entry has no header although the manifest selects "s", so the text says that the two
  // differ and names the workspace expected.
  EXPECT_EQ(describe_workspace_selector_state("", "s", true, 2),
            absent +
                "This entry uses the credential-bound server default, not the CLI manifest. Expected workspace: "
                "s.");
}

}  // namespace
}  // namespace qm
