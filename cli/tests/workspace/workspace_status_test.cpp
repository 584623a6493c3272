// Tests of the workspace status document that `status --json --workspace`
// prints, over a connected sandbox with fixture tool files.
#include "cli/commands/workspace/workspace_status.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::ToolResult;

// With a single accessible workspace, the server default can only be team-a, which is what the
// report has to name when nothing is selected.
constexpr std::string_view kOne = R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}]})";

// Connected sandbox with one workspace and an optional Claude entry, the one client file that the
// report examines in these tests.
class WorkspaceStatus : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    // The first six can point a client's configuration somewhere else, so values from the machine
    // running the tests could lead the report out of the sandbox. The last one would replace the
    // service's answer.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_HOME", "QM_WORKSPACE_DISCOVERY_JSON"}) {
      sandbox.set_env(name, std::nullopt);
    }
    service->add_tool("quillmesh_get_workspace_info",
                      [](const json::Value&, const DoubleRequest&) { return ToolResult::text(std::string(kOne)); });
  }
  void claude(std::string_view header) {
    nlohmann::json entry = {{"type", "http"}, {"url", service->mcp_url()}};
    // An empty argument leaves the "headers" member out altogether, which stands for a client that
    // follows the server default.
    if (!header.empty()) entry["headers"] = {{"X-Quillmesh-Workspace", header}};
    sandbox.write("home/.claude.json", nlohmann::json{{"mcpServers", {{"quill-mesh", entry}}}}.dump(2));
    // The entry is Quillmesh's: the recorded choice names Claude.
    sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude"})");
  }
  CommandOutput run(std::vector<std::string_view> args) { return run_command_line(args); }
};

TEST_F(WorkspaceStatus, HealthyDocumentWithTheServerDefault) {
  // Neither the manifest nor the client entry names a workspace. The two agree, so the document is
  // healthy even though nothing was selected.
  claude("");
  const CommandOutput out = run({"status", "--json", "--workspace"});
  EXPECT_EQ(out.exit_code, 0) << out.stdout_text << out.stderr_text;
  // The order of the members is part of what is checked, and `ordered_json` keeps it where the
  // plain type would sort the keys.
  const auto doc = nlohmann::ordered_json::parse(out.stdout_text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"verified", "environment", "active_workspace", "manifest_selector",
                                            "surfaces", "local_state", "healthy", "repair"}));
  EXPECT_EQ(doc["verified"], true);
  EXPECT_EQ(doc["environment"], "legacy");  // the legacy connection was migrated first
  EXPECT_EQ(doc["active_workspace"], "team-a");
  EXPECT_EQ(doc["manifest_selector"], "");
  EXPECT_EQ(doc["surfaces"]["claude"]["status"], "unselected");  // the manifest names no clients
  EXPECT_EQ(doc["local_state"]["room_state"], "workspace-scoped when an environment is active");
  EXPECT_EQ(doc["local_state"]["installed_skills"], "retained; run quillmesh skills sync after a workspace switch");
  EXPECT_TRUE(doc["repair"].is_null());
  // The first 20 characters pin the two-space indentation, which parsing would hide.
  EXPECT_EQ(out.stdout_text.substr(0, 20), "{\n  \"verified\": true");
}

TEST_F(WorkspaceStatus, UnhealthyReportExitsOne) {
  // The entry names team-a while the manifest has no selector. It counts as stale although team-a
  // is also the server default, because the comparison is with the manifest, and so the repair
  // advice is `workspace clear`. The flags are in the opposite order from the test above, to the
  // same effect.
  claude("team-a");
  const CommandOutput out = run({"status", "--workspace", "--json"});
  EXPECT_EQ(out.exit_code, 1);
  const auto doc = nlohmann::json::parse(out.stdout_text);
  EXPECT_EQ(doc["healthy"], false);
  EXPECT_EQ(doc["surfaces"]["claude"]["entries"][0]["status"], "stale");
  EXPECT_EQ(doc["repair"], "Run: quillmesh workspace clear. Restart the affected client sessions after repair.");
}

TEST_F(WorkspaceStatus, NotConnectedAnswersTheEnvelopeWithoutDiscovery) {
  // The manifest keeps its credential source but has no URL, so this is "not connected" and not a
  // credential failure.
  sandbox.write("state/manifest.json", R"({"auth":"token-env:QM_TEST_BEARER"})");
  const WorkspaceStatusOutput out = workspace_status_report(false);
  EXPECT_EQ(out.output.exit_code, 2);
  EXPECT_FALSE(out.credential_failure);
  EXPECT_EQ(nlohmann::json::parse(out.output.stdout_text)["error"],
            "error: not connected \xE2\x80\x94 run 'quillmesh login --server https://<host>/mcp' first.");
  // The report must stop before it asks the service anything.
  EXPECT_EQ(service->count("POST", "/mcp"), 0U);
}

TEST_F(WorkspaceStatus, CredentialFailureIsCarried) {
  // The exit code is 2, the same as without a connection, so only the `credential_failure` flag
  // tells a caller which of the two happened.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  const WorkspaceStatusOutput out = workspace_status_report(false);
  EXPECT_EQ(out.output.exit_code, 2);
  EXPECT_TRUE(out.credential_failure);
}

}  // namespace
}  // namespace qm::cli
