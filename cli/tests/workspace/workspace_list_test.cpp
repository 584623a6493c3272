// Tests of `workspace list` and of discovery as the commands use it, against
// the service double's workspace-info tool.
#include "cli/commands/workspace/workspace_list.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::ToolResult;

// The second name has a leading blank, a JSON-escaped tab and a trailing blank. The text listing
// separates its columns with tabs, so a raw tab inside a name would shift them; the expected
// output shows "Team B".
constexpr std::string_view kTwo =
    R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"},{"id":"ws-2","slug":"team-b","name":" Team\tB "}]})";
constexpr std::string_view kOne = R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}]})";

// Fixture whose workspace-info tool counts its calls and can run a hook in the middle of one,
// which lets a test change the connection while discovery is under way.
class WorkspaceList : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    // A value inherited from the environment would answer discovery in place of the service, and
    // the call counts would stay at 0.
    sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", std::nullopt);
    serve(kTwo);
  }
  // Can be called again within a test to change the listing. The text is copied into the handler,
  // so the view passed in need not outlive this call.
  void serve(std::string_view listing) {
    service->add_tool("quillmesh_get_workspace_info",
                      [text = std::string(listing), this](const json::Value&, const DoubleRequest&) {
                        ++calls;
                        // Runs after the count goes up and before the answer is returned, so a
                        // manifest written by the hook changes while the question is still open.
                        if (on_call) on_call(calls.load());
                        return ToolResult::text(text);
                      });
  }
  CommandOutput run(std::vector<std::string_view> args) { return run_command_line(args); }
  // Atomic, so the count stays well defined when the handler runs on a thread other than the
  // test's.
  std::atomic<int> calls{0};
  std::function<void(int)> on_call;
};

TEST_F(WorkspaceList, TextMarksTheSelectedWorkspace) {
  write_manifest(service->mcp_url(), "ws-2");
  CommandOutput out = run({"workspace", "list"});
  // The legacy connection is migrated first, into the environment "legacy".
  EXPECT_EQ(out.stdout_text,
            "Quillmesh workspaces authorized for the current CLI session (environment: legacy)\n  ACTIVE  "
            "NAME\tSLUG\tID\n          Team A\tteam-a\tws-1\n  *       Team B\tteam-b\tws-2\n");
  EXPECT_EQ(out.exit_code, 0);
  // The era is discovered first, then the tool is asked in it.
  const auto sent = service->requests_to("POST", "/mcp");
  ASSERT_EQ(sent.size(), 2U);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    EXPECT_FALSE(request.header("X-Quillmesh-Workspace"));  // discovery names no workspace
  }

  // No selector and two workspaces: none is active.
  write_manifest(service->mcp_url(), "");
  out = run({"workspace", "list"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  // A listed name is checked along with the missing star, because an empty output would have no
  // star either.
  EXPECT_NE(out.stdout_text.find("Team A"), std::string::npos);
  EXPECT_EQ(out.stdout_text.find('*'), std::string::npos);
}

TEST_F(WorkspaceList, JsonWithTheOnlyWorkspaceActive) {
  serve(kOne);
  write_manifest(service->mcp_url(), "");
  // `--json` given twice is accepted and means the same as once.
  const CommandOutput out = run({"workspace", "list", "--json", "--json"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text,
            "{\n  \"environment\": \"legacy\",\n  \"workspaces\": [\n    {\n      \"id\": \"ws-1\",\n      "
            "\"slug\": \"team-a\",\n      \"name\": \"Team A\",\n      \"active\": true\n    }\n  ]\n}\n");
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["workspaces"][0]["active"], true);
}

TEST_F(WorkspaceList, FailuresAndTheOverride) {
  // An unknown argument ends the command before anything else.
  CommandOutput out = run({"workspace", "list", "--json", "--all"});
  EXPECT_EQ(out, (CommandOutput{"", "error: unknown flag for workspace list: --all\n", 2}));
  // The count shows that the bad argument was refused before discovery, not after it.
  EXPECT_EQ(calls, 0);

  // No credential: the connection's own failure text, exit code 2.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  out = run({"workspace", "list"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_TRUE(out.stdout_text.empty());
  EXPECT_TRUE(out.stderr_text.starts_with("error: ")) << out.stderr_text;
  // The command's output cannot show which kind of failure it was, so discovery is called directly
  // to read the flag. It is true for a missing credential and false for a missing URL below.
  auto failure = discover_workspaces(false);
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().credential_failure);

  // No URL at all.
  sandbox.write("state/manifest.json", "{}");
  out = run({"workspace", "list"});
  EXPECT_EQ(out,
            (CommandOutput{"", "error: could not discover workspaces authorized for the current CLI session.\n", 1}));
  failure = discover_workspaces(false);
  ASSERT_FALSE(failure);
  EXPECT_FALSE(failure.error().credential_failure);

  // The override needs neither.
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", R"({"workspaces":[]})");
  // The URL and the credential are both still missing at this point, so an answer can only come
  // from the override. An empty list is a success, not an error.
  out = run({"workspace", "list", "--json"});
  EXPECT_EQ(out.stdout_text, "{\n  \"environment\": \"legacy\",\n  \"workspaces\": []\n}\n");
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", "{");
  // The override is parsed like a reply of the service, so the lone brace gives the
  // invalid-response error with exit code 1.
  out = run({"workspace", "list"});
  EXPECT_EQ(
      out, (CommandOutput{"", "error: the active environment returned an invalid workspace discovery response.\n", 1}));
  EXPECT_EQ(calls, 0);
}

TEST_F(WorkspaceList, StableDiscoveryRetriesOnceAfterASessionChange) {
  write_manifest(service->mcp_url(), "");
  // Another process rewrites the connection manifest during the first question only.
  on_call = [this](int call) {
    if (call == 1) write_manifest(service->mcp_url(), "team-a");
  };
  auto stable = discover_workspaces_stably(false, "use");
  ASSERT_TRUE(stable) << stable.error().stderr_text;
  // In the first round the manifest gains "team-a" while the tool is being asked, so the session
  // no longer matches its earlier fingerprint and the listing is dropped. The second round leaves
  // the manifest alone and its answer counts, which makes two calls.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stable->first.size(), 2U);
  // The result pairs the listing with the fingerprint it was read under, so a later step can check
  // that the session is still the same before it writes.
  EXPECT_EQ(stable->second, session_fingerprint());

  // Changed in both rounds: refused with the advice of the operation.
  on_call = [this](int call) { write_manifest(service->mcp_url(), "team-" + std::to_string(call)); };
  // Makes the count below cover this attempt alone. The hook now sees calls 1 and 2 and writes
  // "team-1" and then "team-2", a change in both rounds.
  calls = 0;
  stable = discover_workspaces_stably(false, "clear");
  ASSERT_FALSE(stable);
  EXPECT_EQ(calls, 2);
  // The operation name passed in appears only in the advice, here as `workspace clear`. The
  // listing is not returned, since it may belong to a different session.
  EXPECT_EQ(stable.error(), (CommandOutput{"",
                                           "error: the active CLI session changed during workspace discovery; no local "
                                           "configuration changed. Run 'quillmesh workspace clear' again.\n",
                                           2}));
}

TEST_F(WorkspaceList, EnsureRecordsTheSelectedWorkspaceId) {
  write_manifest(service->mcp_url(), "team-b");
  ASSERT_TRUE(run_migration_preflight(false));  // the connection becomes environment "legacy"
  ensure_workspace_identity(false);
  // The manifest selects by slug, "team-b"; discovery matches it to the listing and adds the id
  // "ws-2" beside it.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/manifest.json"))["workspace_id"], "ws-2");
  // The identity file sits in a directory named after the environment and the selector joined by
  // two hyphens, so "legacy" and "team-b" give "legacy--team-b".
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/workspaces/legacy--team-b/workspace-identity.json"))["id"],
            "ws-2");
  ensure_workspace_identity(false);  // known already: the service is not asked again
  EXPECT_EQ(calls, 1);

  // Without a selector, and with two workspaces to choose from, there is no single id to record,
  // so the manifest must stay without one.
  write_manifest(service->mcp_url(), "");
  ensure_workspace_identity(false);
  EXPECT_FALSE(nlohmann::json::parse(sandbox.read("state/manifest.json")).contains("workspace_id"));
}

}  // namespace
}  // namespace qm::cli
