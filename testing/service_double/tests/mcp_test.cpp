// The MCP endpoint driven by curl in both eras and both answer formats.
#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

class McpTest : public DoubleTest {
 protected:
  void SetUp() override {
    DoubleTest::SetUp();
    session = service->issue_session();
    service->add_tool("quillmesh_get_workspace_info", [](const json::Value& arguments, const DoubleRequest&) {
      const json::Value* slug = arguments.find("slug");
      return ToolResult::text("workspace " + (slug != nullptr && slug->is_string() ? slug->as_string() : "?"));
    });
    service->add_tool("broken", [](const json::Value&, const DoubleRequest&) { return ToolResult::error("boom"); });
  }

  CurlResult post(const std::string& body, std::vector<std::string> headers = {}) {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + session.access_token,
                                     "-H", "Content-Type: application/json",
                                     "-H", "Accept: application/json, text/event-stream"};
    for (auto& header : headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    args.insert(args.end(), {"--data", body, service->mcp_url()});
    return curl(args);
  }

  // The JSON-RPC message of a JSON or event-stream body.
  static json::Object message(const CurlResult& result) {
    std::string text = result.body;
    if (const auto data = text.find("data: "); text.starts_with("event:") && data != std::string::npos) {
      text = text.substr(data + 6);
    }
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << "no JSON-RPC message in: " << result.body;
      return {};
    }
    return parsed->as_object();
  }

  static std::string first_text(const json::Object& message) {
    const json::Value* content = message.find("result")->find("content");
    return content->as_array().at(0).find("text")->as_string();
  }

  IssuedSession session;
};

TEST_F(McpTest, InitializeThenToolCallAsJsonAndAsEvents) {
  for (const auto format : {McpReplyFormat::json, McpReplyFormat::event_stream}) {
    SCOPED_TRACE(format == McpReplyFormat::json ? "json" : "event stream");
    service->set_mcp_reply_format(format);
    const auto init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                           R"("capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})");
    ASSERT_EQ(init.status, 200) << init.body;
    const auto init_message = message(init);
    EXPECT_EQ(init_message.find("result")->find("protocolVersion")->as_string(), "2025-11-25");
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);

    const auto listed = message(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_EQ(listed.find("result")->find("tools")->as_array().size(), 2u);

    const auto called = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)"
                             R"("name":"quillmesh_get_workspace_info","arguments":{"slug":"team"}}})");
    ASSERT_EQ(called.status, 200);
    EXPECT_EQ(first_text(message(called)), "workspace team");
    EXPECT_EQ(message(called).find("id")->to_i64(), 2);

    const auto failed = message(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"broken"}})"));
    EXPECT_TRUE(failed.find("result")->find("isError")->as_bool());
    const auto unknown = message(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})"));
    EXPECT_EQ(unknown.find("error")->find("code")->to_i64(), -32602);
  }
  const auto logged = service->requests_to("POST", "/mcp");
  EXPECT_EQ(logged.back().header("accept"), "application/json, text/event-stream");
}

TEST_F(McpTest, ModernEraDiscoversAndChecksTheRoutingHeaders) {
  const auto discovered = post(
      R"({"jsonrpc":"2.0","id":"quillmesh-discover","method":"server/discover","params":{"supportedVersions":)"
      R"(["2026-07-28"],"clientCapabilities":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"});
  ASSERT_EQ(discovered.status, 200);
  const auto result = *message(discovered).find("result");
  EXPECT_EQ(result.find("resultType")->as_string(), "complete");
  EXPECT_EQ(result.find("supportedVersions")->as_array().at(0).as_string(), "2026-07-28");
  EXPECT_TRUE(result.find("_meta")->find("io.modelcontextprotocol/serverInfo")->is_object());
  EXPECT_EQ(result.find("ttlMs")->to_u64(), 600000u);

  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quillmesh_get_workspace_info",)"
      R"("arguments":{"slug":"w"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  const std::vector<std::string> modern = {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call"};
  auto with = [&](std::string header) {
    auto headers = modern;
    headers.push_back(std::move(header));
    return headers;
  };
  EXPECT_EQ(first_text(message(post(call, with("Mcp-Name: quillmesh_get_workspace_info")))), "workspace w");
  // The base64 form of the name, as clients send names that are not plain ASCII.
  EXPECT_EQ(first_text(message(post(call, with("Mcp-Name: =?base64?cXVpbGxtZXNoX2dldF93b3Jrc3BhY2VfaW5mbw==?=")))),
            "workspace w");
  const auto mismatch = message(post(call, with("Mcp-Name: other")));
  EXPECT_EQ(mismatch.find("error")->find("code")->to_i64(), -32020);
  const auto bad_version = message(post(call, {"MCP-Protocol-Version: 1999-01-01"}));
  EXPECT_EQ(bad_version.find("error")->find("code")->to_i64(), -32021);
}

TEST_F(McpTest, LegacyEraRefusesDiscoveryAndEveryEraChecksTheBearer) {
  service->set_mcp_era(McpEra::legacy);
  const auto discovered = post(R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{}})",
                               {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"});
  EXPECT_EQ(discovered.status, 400);
  EXPECT_FALSE(message(discovered).contains("result"));

  const auto anonymous = curl({"-H", "Accept: application/json, text/event-stream", "--data",
                               R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", service->mcp_url()});
  EXPECT_EQ(anonymous.status, 401);
  service->revoke_family(session.family_id);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 401);
}

}  // namespace
}  // namespace qm::testing::sd_test
