// The MCP endpoint driven by curl: both eras, both framings, the modern
// era's envelope and routing-header checks with their HTTP statuses, and the
// transport rules every request meets first.
#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

// Posts JSON-RPC bodies to the double's MCP endpoint and checks the HTTP status, headers and
// message that come back. The fixture issues a session, adds a tool that works and one that fails,
// and post() puts the bearer and media types on each request; message(), error_code() and
// first_text() then unwrap the reply in either framing. A modern request carries the envelope
// below in its params plus headers that agree with it, while a legacy one has no envelope. Era,
// reply format and rejection status are switched on the service and stay in force until the test
// sets them again.
constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"quillmesh-cli","version":"0.5.92"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// Builds a tools/call with id 1 and slug "w", so a good answer reads "workspace w". The meta text
// is pasted in as the last member of params, so it must be a whole "_meta":{...} member without a
// trailing comma; the two braces after it close params and the request.
std::string modern_call(std::string_view meta = kModernMeta) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quillmesh_get_workspace_info",)"
         R"("arguments":{"slug":"w"},)" +
         std::string(meta) + "}}";
}

// These repeat the version, method and tool name that modern_call() puts in its body. Changing one
// side alone turns the call into a 400 with -32020, as the rejection cases show.
const std::vector<std::string> kModernHeaders = {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call",
                                                 "Mcp-Name: quillmesh_get_workspace_info"};

class McpTest : public DoubleTest {
 protected:
  void SetUp() override {
    DoubleTest::SetUp();
    session = service->issue_session();
    service->add_tool("quillmesh_get_workspace_info", [](const json::Value& arguments, const DoubleRequest&) {
      // A missing slug, or one that is not a string, gives "workspace ?"; both are ruled out
      // before as_string is called.
      const json::Value* slug = arguments.find("slug");
      return ToolResult::text("workspace " +
                              (slug != nullptr && slug->is_string() ? std::string(slug->as_string()) : "?"));
    });
    // A tool that fails this way comes back as a result with isError set, not as a JSON-RPC error.
    service->add_tool("broken", [](const json::Value&, const DoubleRequest&) { return ToolResult::error("boom"); });
  }

  // Sends the body with the session's bearer, followed by any extra headers. The default Accept
  // names both media types because the legacy era refuses a request that lists only one. A test
  // overrides accept or content_type to break one transport rule at a time.
  CurlResult post(const std::string& body, std::vector<std::string> headers = {},
                  std::string accept = "application/json, text/event-stream",
                  std::string content_type = "application/json") {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + session.access_token,
                                     "-H", "Content-Type: " + content_type,
                                     "-H", "Accept: " + accept};
    for (auto& header : headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    // --data makes curl send a POST. It would also announce a form content type, which the
    // endpoint refuses with 415, if Content-Type were not set above.
    args.insert(args.end(), {"--data", body, service->mcp_url()});
    return curl(args);
  }

  // The JSON-RPC message of a JSON body, or the last data line of an event stream.
  static json::Object message(const CurlResult& result) {
    std::string text = result.body;
    // In a stream the result follows any notification, so rfind picks the last data line and skips
    // the earlier ones. The test for "event:" at the start keeps a JSON body whole even if one of
    // its strings contains "data: ". The text is taken up to the end of the body, so only white
    // space may follow that last line.
    if (const auto data = text.rfind("data: "); text.starts_with("event:") && data != std::string::npos) {
      text = text.substr(data + 6);
    }
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
      // ADD_FAILURE marks the test as failed but lets it run on, so the caller gets an empty
      // object to look things up in.
      ADD_FAILURE() << "no JSON-RPC message in: " << result.body;
      return {};
    }
    return parsed->as_object();
  }

  // Returns 0 when the reply has no error, no code, or a code that is not an integer. The codes
  // expected in these tests are all negative, so 0 can't be taken for one of them.
  static std::int64_t error_code(const CurlResult& result) {
    const json::Object answer = message(result);
    const json::Value* error = answer.find("error");
    return error != nullptr && error->find("code") != nullptr ? error->find("code")->to_i64().value_or(0) : 0;
  }

  // Expects a reply to a call that worked: a result whose content has a text item first. Nothing
  // is checked on the way, so check the status before using it on a new kind of request.
  static std::string first_text(const json::Object& message) {
    const json::Value* content = message.find("result")->find("content");
    return std::string(content->as_array().at(0).find("text")->as_string());
  }

  // post() sends the access token of this session, so revoking its family turns later posts into
  // 401.
  IssuedSession session;
};

// Walks through the legacy handshake in order, once per framing: initialize, the initialized
// notification, then listing and calling tools. None of these requests has a modern envelope or
// version header, and that alone makes the endpoint answer them as legacy.
TEST_F(McpTest, InitializeThenToolCallAsJsonAndAsEvents) {
  for (const auto format : {McpReplyFormat::json, McpReplyFormat::event_stream}) {
    SCOPED_TRACE(format == McpReplyFormat::json ? "json" : "event stream");
    service->set_mcp_reply_format(format);
    const auto init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                           R"("capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})");
    ASSERT_EQ(init.status, 200) << init.body;
    // Real servers stream their answers: no length is announced in either framing.
    EXPECT_EQ(init.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(init.header("content-length"));
    const auto init_message = message(init);
    EXPECT_EQ(init_message.find("result")->find("protocolVersion")->as_string(), "2025-11-25");
    // Without an id this is a notification, so it is accepted with 202 and has no result to read.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);

    const auto listed = message(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    // Exactly the two tools the fixture added; a tool added in SetUp changes this count.
    EXPECT_EQ(listed.find("result")->find("tools")->as_array().size(), 2u);
    EXPECT_FALSE(listed.find("result")->as_object().contains("resultType"));  // a legacy-era result

    const auto called = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)"
                             R"("name":"quillmesh_get_workspace_info","arguments":{"slug":"team"}}})");
    ASSERT_EQ(called.status, 200);
    EXPECT_EQ(first_text(message(called)), "workspace team");
    // The id returns as it was sent, which ties the reply to this request.
    EXPECT_EQ(message(called).find("id")->to_i64(), 2);

    // The two ways to fail differ: "broken" exists and runs, so its failure is a result, while
    // "nope" names no tool and gets the JSON-RPC error for invalid params.
    const auto failed = message(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"broken"}})"));
    EXPECT_TRUE(failed.find("result")->find("isError")->as_bool());
    const auto unknown = message(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})"));
    EXPECT_EQ(unknown.find("error")->find("code")->to_i64(), -32602);
  }
  const auto logged = service->requests_to("POST", "/mcp");
  EXPECT_EQ(logged.back().header("accept"), "application/json, text/event-stream");
}

TEST_F(McpTest, EventStreamSendsANotificationBeforeTheResult) {
  service->set_mcp_reply_format(McpReplyFormat::event_stream);
  const auto called = post(modern_call(), kModernHeaders);
  ASSERT_EQ(called.status, 200) << called.body;
  EXPECT_EQ(called.header("content-type"), "text/event-stream");
  std::vector<json::Value> events;
  // Collects the JSON of each data line in order. "data: " is six characters long, so with at = 20
  // and end = 30 the JSON is the 4 characters from 26. Moving at to the line's end keeps the
  // search from finding the same event again. If the last line had no newline, end would be npos,
  // which takes the rest of the body and ends the loop.
  for (std::size_t at = 0; (at = called.body.find("data: ", at)) != std::string::npos;) {
    const auto end = called.body.find('\n', at);
    auto parsed = json::parse(called.body.substr(at + 6, end - at - 6));
    ASSERT_TRUE(parsed.has_value());
    events.push_back(*parsed);
    at = end;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find("method")->as_string(), "notifications/message");
  // Having no id, the notification can't be mistaken for the answer, which carries the id 1 of
  // modern_call().
  EXPECT_FALSE(events[0].as_object().contains("id"));
  EXPECT_EQ(events[1].find("id")->to_i64(), 1);
  EXPECT_EQ(events[1].find("result")->find("resultType")->as_string(), "complete");
}

TEST_F(McpTest, ModernEraDiscoversAndMarksResultsComplete) {
  // The id is a string here, and Mcp-Name is left out because this method names no tool.
  const auto discovered =
      post(R"({"jsonrpc":"2.0","id":"quillmesh-discover","method":"server/discover","params":{"supportedVersions":)"
           R"(["2026-07-28"],"clientCapabilities":{},)" +
               std::string(kModernMeta) + "}}",
           {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"});
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  // message() returns a temporary that is gone after this statement, so the result is copied out
  // of it. A kept pointer or reference into it would dangle.
  const auto result = *message(discovered).find("result");
  EXPECT_EQ(result.find("resultType")->as_string(), "complete");
  EXPECT_EQ(result.find("supportedVersions")->as_array().at(0).as_string(), "2026-07-28");
  EXPECT_TRUE(result.find("_meta")->find("io.modelcontextprotocol/serverInfo")->is_object());
  // 600000 ms are ten minutes.
  EXPECT_EQ(result.find("ttlMs")->to_u64(), 600000u);

  const auto called = message(post(modern_call(), kModernHeaders));
  EXPECT_EQ(first_text(called), "workspace w");
  EXPECT_EQ(called.find("result")->find("resultType")->as_string(), "complete");
  // The base64 form of the name, as clients send names that are not plain ASCII.
  EXPECT_EQ(first_text(message(post(modern_call(), {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call",
                                                    "Mcp-Name: =?base64?cXVpbGxtZXNoX2dldF93b3Jrc3BhY2VfaW5mbw==?="}))),
            "workspace w");
  // A modern-era request for a method the era dropped is an in-band error.
  const auto init =
      post(R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{)" + std::string(kModernMeta) + "}}",
           {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: initialize"});
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(error_code(init), -32601);
}

TEST_F(McpTest, ModernEraRejectionsAreHttp400OrInBand) {
  // One request the endpoint must refuse: the body and extra headers to post, the HTTP status in
  // the http_400 mode, and the JSON-RPC code expected in both modes.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::int64_t code;
    bool era_rejection;  // one of the codes the fault switch moves in-band
  };
  // The row that uses this envelope sends the same version in its header. Header and body then
  // agree, and what is left to refuse is the version itself, with -32022 and not -32020.
  const std::string claim_2027 =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}})";
  // The codes fall into groups: -32020 when a version or routing header is missing, unreadable or
  // at odds with the body, -32022 for an unknown version in the envelope, -32602 for an envelope
  // that lacks required members, and -32000 for an unknown legacy version header.
  const std::vector<Case> cases = {
      {"wrong Mcp-Name",
       modern_call(),
       {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: other"},
       400,
       -32020,
       true},
      {"missing Mcp-Name",
       modern_call(),
       {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call"},
       400,
       -32020,
       true},
      {"bad base64 Mcp-Name",
       modern_call(),
       {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: =?base64?***?="},
       400,
       -32020,
       true},
      {"wrong Mcp-Method",
       modern_call(),
       {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/list", "Mcp-Name: quillmesh_get_workspace_info"},
       400,
       -32020,
       true},
      {"missing Mcp-Method",
       modern_call(),
       {"MCP-Protocol-Version: 2026-07-28", "Mcp-Name: quillmesh_get_workspace_info"},
       400,
       -32020,
       true},
      {"_meta without the routing headers", modern_call(), {}, 400, -32020, true},
      {"version header disagrees with the envelope",
       modern_call(),
       {"MCP-Protocol-Version: 2025-11-25", "Mcp-Method: tools/call", "Mcp-Name: quillmesh_get_workspace_info"},
       400,
       -32020,
       true},
      {"envelope claims an unknown version",
       modern_call(claim_2027),
       {"MCP-Protocol-Version: 2027-01-01", "Mcp-Method: tools/call", "Mcp-Name: quillmesh_get_workspace_info"},
       400,
       -32022,
       true},
      {"modern header without an envelope", modern_call(R"("_meta":{})"), kModernHeaders, 400, -32602, false},
      {"envelope without client capabilities",
       modern_call(R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"), kModernHeaders, 400, -32602,
       false},
      {"initialize with a modern header",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: initialize"},
       400,
       -32020,
       true},
      {"unknown legacy version header",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {"MCP-Protocol-Version: 1999-01-01"},
       400,
       -32000,
       false},
  };
  // The 12 rows run under two rejection modes and two framings, 48 requests in all. The trace
  // names the combination, since a failure could come from any of them.
  for (const auto rejection : {McpRejectionStatus::http_400, McpRejectionStatus::in_band}) {
    service->set_mcp_rejection_status(rejection);
    for (const auto format : {McpReplyFormat::json, McpReplyFormat::event_stream}) {
      service->set_mcp_reply_format(format);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (rejection == McpRejectionStatus::in_band ? ", in band" : ", HTTP 400") +
                     (format == McpReplyFormat::json ? ", json" : ", event stream"));
        const auto answer = post(c.body, c.headers);
        // In the in_band mode a wrong Mcp-Name is answered with 200 and -32020 in the body, while
        // an envelope without client capabilities keeps its 400 and -32602. The code stays the
        // same either way.
        const bool in_band = rejection == McpRejectionStatus::in_band && c.era_rejection;
        EXPECT_EQ(answer.status, in_band ? 200 : c.status) << answer.body;
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_FALSE(message(answer).contains("result"));
        // The rejection still names the request it answers.
        const json::Object answered = message(answer);
        const json::Value* id = answered.find("id");
        ASSERT_NE(id, nullptr);
        // The rows whose name starts with "initialize" post id 0 and the others id 1, so a new row
        // has to follow that. The 0 also shows that a zero id is echoed and not treated as
        // missing.
        EXPECT_EQ(id->to_i64(), c.name.starts_with("initialize") ? 0 : 1);
        // Rejected before any dispatch, a 400 is plain JSON whatever the reply framing.
        if (!in_band) {
          EXPECT_EQ(answer.header("content-type"), "application/json");
        }
      }
    }
  }
}

TEST_F(McpTest, TransportRulesComeBeforeTheProtocol) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // This is the type curl would send for --data by itself.
  const auto form = post(list, {}, "application/json, text/event-stream", "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 415);
  EXPECT_EQ(error_code(form), -32000);
  // The media type is compared without regard to case, and a charset parameter does no harm.
  EXPECT_EQ(post(list, {}, "application/json, text/event-stream", "Application/JSON; charset=utf-8").status, 200);

  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    // The bearer has to be valid here, because a request without one gets 401 before its method is
    // looked at.
    const auto refused = curl({"-X", method, "-H", "Authorization: Bearer " + session.access_token, "-H",
                               "Accept: application/json, text/event-stream", service->mcp_url()});
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("allow"), "POST");
    EXPECT_EQ(error_code(refused), -32000);
  }

  // A response the client posts, and a notification, are accepted without a body.
  const auto posted = post(R"({"jsonrpc":"2.0","id":"s1","result":{}})");
  EXPECT_EQ(posted.status, 202);
  EXPECT_TRUE(posted.body.empty());
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})").status, 202);

  // Text that is not JSON gets -32700, the parse error. The second body below is valid JSON with
  // an id but has neither a method nor a result, so it is no message at all and gets 400 too.
  EXPECT_EQ(post("{not json").status, 400);
  EXPECT_EQ(error_code(post("{not json")), -32700);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1})").status, 400);

  // Only the media type of the reply has to be acceptable.
  EXPECT_EQ(post(list, {}, "application/json").status, 200);
  // The reply would be JSON, which this Accept does not allow. After the switch to event_stream
  // the same header is accepted, and application/json alone is the one refused.
  EXPECT_EQ(post(list, {}, "text/event-stream").status, 406);
  service->set_mcp_reply_format(McpReplyFormat::event_stream);
  EXPECT_EQ(post(list, {}, "text/event-stream").status, 200);
  const auto json_only = post(list, {}, "application/json");
  EXPECT_EQ(json_only.status, 406);
  EXPECT_EQ(error_code(json_only), -32000);
}

TEST_F(McpTest, LegacyEraKnowsNoDiscoveryAndChecksTheVersionHeader) {
  service->set_mcp_era(McpEra::legacy);
  const std::string discover =
      R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{)" + std::string(kModernMeta) + "}}";
  // An older server refuses the modern version header before it looks at the method.
  const auto with_header = post(discover, {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"});
  EXPECT_EQ(with_header.status, 400);
  EXPECT_EQ(error_code(with_header), -32000);
  EXPECT_FALSE(message(with_header).contains("result"));
  // Without the version header the request gets as far as its method, which this era does not
  // know, so the error is in-band under a 200.
  const auto without_header = post(discover);
  EXPECT_EQ(without_header.status, 200);
  EXPECT_EQ(error_code(without_header), -32601);

  // An older legacy version passes, besides the 2025-11-25 used further down.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {"MCP-Protocol-Version: 2025-06-18"}).status,
            200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {"MCP-Protocol-Version: 2026-07-28"}).status,
            400);
  // The modern headers are none of its business once the version fits.
  const auto called = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"broken"}})",
                           {"MCP-Protocol-Version: 2025-11-25", "Mcp-Method: other", "Mcp-Name: other"});
  EXPECT_EQ(called.status, 200);
  EXPECT_FALSE(message(called).find("result")->as_object().contains("resultType"));
}

TEST_F(McpTest, LegacyEraWantsBothMediaTypesInAccept) {
  service->set_mcp_era(McpEra::legacy);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (const auto format : {McpReplyFormat::json, McpReplyFormat::event_stream}) {
    service->set_mcp_reply_format(format);
    // Either type alone is refused in both framings, even the one the reply would have. Without
    // the legacy setting, the type of the reply is enough.
    for (const std::string accept : {"application/json", "text/event-stream"}) {
      const auto refused = post(list, {}, accept);
      EXPECT_EQ(refused.status, 406) << accept;
      EXPECT_EQ(error_code(refused), -32000);
    }
    // The two types are given in the opposite order to post()'s default; the order makes no
    // difference.
    EXPECT_EQ(post(list, {}, "text/event-stream, application/json").status, 200);
  }
}

TEST_F(McpTest, ModernOnlyEraRefusesEveryLegacyRequest) {
  service->set_mcp_era(McpEra::modern_only);
  const std::string legacy_call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quillmesh_get_workspace_info"}})";
  // Once without a version header and once with a legacy one. The element type is spelled out
  // because a bare {} in the list would leave the loop's range without a type to deduce.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, std::vector<std::string>{"MCP-Protocol-Version: 2025-11-25"}}) {
    const auto refused = post(legacy_call, headers);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_code(refused), -32022);
  }
  // The legacy handshake is refused at its first step, so such a client can't start a session.
  const auto init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(init.status, 400);
  EXPECT_EQ(error_code(init), -32022);

  const std::string discover =
      R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{)" + std::string(kModernMeta) + "}}";
  const auto discovered = post(discover, {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"});
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  const json::Object discovery = message(discovered);
  const json::Value* versions = discovery.find("result")->find("supportedVersions");
  // Comparing the written array checks in one step that the modern version is listed and that no
  // legacy version stands beside it.
  EXPECT_EQ(json::write_compact(*versions), R"(["2026-07-28"])");
  const auto called = post(modern_call(), kModernHeaders);
  EXPECT_EQ(called.status, 200);
  EXPECT_EQ(first_text(message(called)), "workspace w");
}

// A modern listing says how long it may be cached and by whom; a legacy one does not.
TEST_F(McpTest, ModernToolListCarriesItsCacheLifetimeAndScope) {
  const std::string meta_list =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + std::string(kModernMeta) + "}}";
  const auto modern = message(post(meta_list, {"MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/list"}));
  const json::Value* result = modern.find("result");
  // Stops the test here, since the lines below dereference the result.
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->find("resultType")->as_string(), "complete");
  ASSERT_NE(result->find("ttlMs"), nullptr);
  EXPECT_EQ(result->find("ttlMs")->to_u64(), 600000U);
  EXPECT_EQ(result->find("cacheScope")->as_string(), "private");
  // The same method on the same service, but without envelope and headers, so it takes the legacy
  // path.
  const auto legacy = message(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_FALSE(legacy.find("result")->as_object().contains("ttlMs"));
  EXPECT_FALSE(legacy.find("result")->as_object().contains("cacheScope"));
}

TEST_F(McpTest, EveryEraChecksTheBearerAndPointsAtTheResourceMetadata) {
  for (const auto era : {McpEra::modern, McpEra::legacy}) {
    service->set_mcp_era(era);
    // post() would add the bearer, so the request is put together by hand. It is otherwise valid,
    // which leaves the missing token as the reason for the 401.
    const auto anonymous =
        curl({"-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream", "--data",
              R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", service->mcp_url()});
    EXPECT_EQ(anonymous.status, 401);
    // A missing header becomes an empty string, which fails the checks below instead of reading an
    // empty optional.
    const std::string challenge = anonymous.header("www-authenticate").value_or("");
    EXPECT_TRUE(challenge.starts_with("Bearer ")) << challenge;
    EXPECT_NE(
        challenge.find(R"(resource_metadata=")" + service->base_url() + "/.well-known/oauth-protected-resource/mcp\""),
        std::string::npos)
        << challenge;
    EXPECT_EQ(str(body_object(anonymous), "error"), "invalid_token");
  }
  // Comes after the loop because it ends the fixture's only session: post() still sends the token,
  // which is now refused.
  service->revoke_family(session.family_id);
  const auto revoked = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(revoked.status, 401);
  EXPECT_NE(revoked.header("www-authenticate").value_or("").find(R"(error="invalid_token")"), std::string::npos);
  // An unauthenticated GET is refused for the token before the method.
  EXPECT_EQ(curl({service->mcp_url()}).status, 401);

  // Fetched without a bearer, since a client reads this document to learn where to get one.
  const auto metadata = curl({service->base_url() + "/.well-known/oauth-protected-resource/mcp"});
  ASSERT_EQ(metadata.status, 200);
  const auto document = body_object(metadata);
  EXPECT_EQ(str(document, "resource"), service->mcp_url());
  // The double is its own authorization server, so the resource's metadata points back to the base
  // URL.
  EXPECT_EQ(document.find("authorization_servers")->as_array().at(0).as_string(), service->base_url());
}

}  // namespace
}  // namespace qm::testing::sd_test
