#include "cli/commands/common/mcp_tool_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands/common/json_output.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::ToolResult;

class McpToolJson : public testing::ConnectedSandbox {};

TEST_F(McpToolJson, ReturnsTheParsedResultAndSendsTheArgumentsCompactly) {
  std::string sent;
  service->add_tool("quillmesh_list_my_agent_rooms", [&](const json::Value& arguments, const DoubleRequest&) {
    sent = json::write_compact(arguments);
    return ToolResult::text(R"({"rooms":[{"id":"r1","title":"Ünïcode"}],"next":null})");
  });
  json::Object arguments{{"zeta", 1}, {"alpha", "two"}};
  arguments.push_back("nested", json::Object{{"b", true}, {"a", nullptr}});
  const auto got = call_mcp_tool_json("quillmesh_list_my_agent_rooms", arguments, false);
  ASSERT_TRUE(got) << got.error().stderr_text;
  EXPECT_EQ(sent, R"({"zeta":1,"alpha":"two","nested":{"b":true,"a":null}})");
  const auto parsed = nlohmann::json::parse(json::write_compact(*got));
  EXPECT_EQ(parsed["rooms"][0]["title"], "Ünïcode");
  EXPECT_TRUE(parsed["next"].is_null());
}

// The failed output of each way a call can go wrong.
TEST_F(McpToolJson, FailuresBecomeTheirFailedOutputs) {
  service->add_tool("plain", [](const json::Value&, const DoubleRequest&) { return ToolResult::text("not json {"); });
  service->add_tool("refuses", [](const json::Value&, const DoubleRequest&) { return ToolResult::error("no rooms"); });
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string tool;
    std::string stderr_text;
    std::int32_t exit_code;
  };
  const std::vector<Case> cases = {
      {"result is not JSON", [] {}, "plain", "error: could not parse joined rooms.\n", 1},
      {"tool reports an error", [] {}, "refuses", "error: could not list joined rooms.\n", 1},
      {"unknown tool", [] {}, "missing", "error: could not list joined rooms.\n", 1},
      {"server error page",
       [&] {
         testing::Fault fault;
         fault.status = 500;
         fault.body = "<html><body>Internal Server Error</body></html>";
         fault.content_type = "text/html";
         service->set_fault("POST", "/mcp", fault);
       },
       "plain", "error: could not list joined rooms.\n", 1},
      {"invalid protocol mode", [&] { sandbox.set_env("QM_MCP_PROTOCOL_MODE", "sideways"); }, "plain",
       "error: could not list joined rooms.\n", 1},
      {"no credential", [&] { sandbox.set_env("QM_TEST_BEARER", std::nullopt); }, "plain",
       "error: no OAuth session available for Agent Rooms - run 'quillmesh login'.\n", 2},
      // Met at call time, a manifest without `url` is a missing sign-in too.
      {"not connected", [&] { write_manifest("", ""); }, "plain",
       "error: no OAuth session available for Agent Rooms - run 'quillmesh login'.\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    write_manifest(service->mcp_url(), "");
    sandbox.set_env("QM_TEST_BEARER", token);
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", std::nullopt);
    c.arrange();
    const auto got = call_mcp_tool_json(c.tool, json::Object{}, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (CommandOutput{.stdout_text = {}, .stderr_text = c.stderr_text, .exit_code = c.exit_code}));
  }
}

TEST_F(McpToolJson, ConnectionFailureWithoutMessageNamesTheSignIn) {
  mcp::McpError error = mcp::mcp_error("x", mcp::kClientDiscoveryFailed, mcp::McpFailureKind::setup);
  error.message.clear();
  const auto got = convert_joined_rooms_result(std::unexpected(error));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stderr_text, "error: no OAuth session available for Agent Rooms - run 'quillmesh login'.\n");
  EXPECT_EQ(got.error().exit_code, 2);
}

// A session of another environment keeps its own message; the other
// connection failures name the Agent Rooms sign-in.
TEST_F(McpToolJson, ForeignSessionKeepsItsMessage) {
  mcp::McpError error = mcp::mcp_error(
      "OAuth session belongs to a different environment; run 'quillmesh env use "
      "staging'.",
      mcp::kClientDiscoveryFailed, mcp::McpFailureKind::setup);
  error.credential = SessionCredentialState::wrong_env("staging");
  EXPECT_EQ(agent_rooms_auth_failure(error),
            (CommandOutput{.stdout_text = {},
                           .stderr_text = "error: OAuth session belongs to a different environment; run 'quillmesh "
                                          "env use staging'.\n",
                           .exit_code = 2}));
  error.credential = SessionCredentialState::of(CredentialState::invalid_grant);
  EXPECT_EQ(agent_rooms_auth_failure(error).stderr_text,
            "error: no OAuth session available for Agent Rooms - run 'quillmesh login'.\n");
  // Any JSON value is a result, an empty array and null included.
  EXPECT_EQ(convert_joined_rooms_result(std::string("[]")), json::Value(json::Array{}));
  EXPECT_EQ(convert_joined_rooms_result(std::string("null")), json::Value(nullptr));
}

TEST_F(McpToolJson, FailureWrapsIntoTheJsonEnvelope) {
  write_manifest("", "");
  const auto got = call_mcp_tool_json("plain", json::Object{}, false);
  ASSERT_FALSE(got);
  const CommandOutput wrapped = json_error_output(got.error());
  const auto envelope = nlohmann::json::parse(wrapped.stdout_text);
  EXPECT_EQ(envelope.dump(), nlohmann::json::parse(R"({"error":"error: no OAuth session available for Agent Rooms - )"
                                                   R"(run 'quillmesh login'.","exit_code":2})")
                                 .dump());
  EXPECT_TRUE(wrapped.stdout_text.ends_with("}\n"));
  EXPECT_EQ(wrapped.exit_code, 2);
}

}  // namespace
}  // namespace qm::cli
