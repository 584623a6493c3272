/*
 * Tests the MCP request layer from the inside out: parsing of reply bodies, encoding of names and
 * metadata, then whole calls over HTTP to a service double. The parser tests are tables of literal
 * bodies and need no server. The wire tests install a route or a fault on the double, make a call
 * and compare the exact message, outcome code and failure kind, since callers depend on all three.
 * Routes, faults and the request log stay in the double between calls, so loops replace or clear
 * them before the next case. The modern and legacy eras share one call path but differ in headers,
 * metadata and the errors they recognise.
 */
#include "core/mcp/requests.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/mcp/connection.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::mcp {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;
using testing::Fault;

TEST(McpResponse, ReadsJsonAndEventStreams) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // compact JSON of the message, empty for a failure
  };
  // The parser takes plain JSON or an event stream. In a stream the last data line is the message,
  // and there is no return to an earlier one: {"x":1} followed by {oops fails, although the first
  // line was valid. A line holding just "data:" does not count as a message.
  const std::vector<Case> cases = {
      {"plain JSON with blank lines", "\n\n {\"a\":1} \n\n", R"({"a":1})"},
      {"event stream with CRLF", "event: message\r\ndata: {\"b\":2}\r\n\r\n", R"({"b":2})"},
      {"data without a space", "data:{\"c\":3}\n", R"({"c":3})"},
      {"last data line decides", "data: {\"x\":1}\n\ndata: {\"y\":2}\n\n", R"({"y":2})"},
      {"broken last data line fails", "data: {\"x\":1}\n\ndata: {oops\n\n", ""},
      {"comments and ids ignored", ": hi\nid: 7\ndata: [1,2]\n", "[1,2]"},
      {"no data line", "event: message\n\n", ""},
      {"data: alone is too short", "data:\n", ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_mcp_response(c.body);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "error: could not parse MCP response\n") << c.name;
      EXPECT_EQ(got.error().outcome_code, kClientDiscoveryFailed) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(json::write_compact(*got), c.want) << c.name;
    }
  }
}

// Covers the step from a parsed reply to the tool's text. Error text is trimmed and cut to its
// first line, so " bad\nmore" becomes "error: bad\n", while the text of a successful result keeps
// its spaces and newlines.
TEST(McpResponse, ToolResultText) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;     // expected text on success
    std::string message;  // expected failure message, empty on success
    // Cases that leave this out expect a malformed reply, as opposed to an error reported by the
    // tool or by the RPC layer. The value is compared for failures alone.
    McpFailureKind kind = McpFailureKind::protocol;
  };
  // Both error and isError are judged by truthiness, not by presence: null, {}, 0 and "" mean no
  // error, and "yes" means one. In a batch the first element that carries a reply is used, so
  // {"jsonrpc":"2.0"} is passed over. The first text item decides even when it has no text; the
  // later "no" must not be returned.
  const std::vector<Case> cases = {
      {"first text item", R"({"result":{"content":[{"type":"image"},{"type":"text","text":"ok"}]}})", "ok", ""},
      {"first text item without text", R"({"result":{"content":[{"type":"text"},{"type":"text","text":"no"}]}})", "",
       ""},
      {"text kept untrimmed", R"({"result":{"content":[{"type":"text","text":" a \n"}]}})", " a \n", ""},
      {"isError 0 is no error", R"({"result":{"isError":0,"content":[{"type":"text","text":"t"}]}})", "t", ""},
      {"isError empty string", R"({"result":{"isError":"","content":[]}})", "", ""},
      {"isError string", R"({"result":{"isError":"yes","content":[{"type":"text","text":" bad\nmore"}]}})", "",
       "error: bad\n", McpFailureKind::tool_error},
      {"isError with empty text", R"({"result":{"isError":true,"content":[]}})", "", "error: MCP tool error\n",
       McpFailureKind::tool_error},
      {"null error ignored", R"({"error":null,"result":{"content":[{"type":"text","text":"r"}]}})", "r", ""},
      {"empty error object ignored", R"({"error":{},"result":{"content":[]}})", "", ""},
      {"error code without message", R"({"error":{"code":-1}})", "", "error: MCP error\n", McpFailureKind::rpc_error},
      {"error string", R"({"error":"nope"})", "", "error: nope\n", McpFailureKind::rpc_error},
      {"error message not a string", R"({"error":{"message":{"k":1}}})", "", "error: {\"k\":1}\n",
       McpFailureKind::rpc_error},
      {"error number", R"({"error":5})", "", "error: 5\n", McpFailureKind::rpc_error},
      {"batch picks first reply", R"([{"jsonrpc":"2.0"},{"result":{"content":[{"type":"text","text":"b"}]}}])", "b",
       ""},
      {"batch without reply", R"([1,2])", "", "error: MCP response missing result\n"},
      {"missing result", R"({"id":1})", "", "error: MCP response missing result\n"},
  };
  for (const auto& c : cases) {
    const auto got = parse_legacy_tool_result(c.body);
    // The message chooses the branch, because an empty text is also a valid success, for instance
    // with an empty content array.
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.message) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
      EXPECT_EQ(got.error().outcome_code, kClientDiscoveryFailed) << c.name;
    }
  }
}

TEST(McpResponse, Truthiness) {
  // Zero is recognised in each of its spellings, including a negative sign and an exponent.
  for (const char* text : {"null", "false", "0", "0.0", "-0", "0e5", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_value_is_truthy(*json::parse(text))) << text;
  }
  // 1e400 lies beyond the range of a double and must still count as non-zero. Containers are
  // judged by whether they have members and not by what these hold, so [0] and {"a":0} are true.
  for (const char* text : {"true", "1", "-0.5", "1e400", "\"x\"", "[0]", "{\"a\":0}"}) {
    EXPECT_TRUE(json_value_is_truthy(*json::parse(text))) << text;
  }
}

// A name goes out raw while it is plain printable ASCII or contains a tab. Other bytes, or a
// trailing space that could be lost from a header value, cause it to be wrapped in base64.
TEST(McpName, SentRawOrBase64) {
  EXPECT_EQ(encode_mcp_name("quillmesh_list_folders"), "quillmesh_list_folders");
  EXPECT_EQ(encode_mcp_name("tab\tok"), "tab\tok");
  EXPECT_EQ(encode_mcp_name("trailing "), "=?base64?dHJhaWxpbmcg?=");
  // The accented letter takes two bytes, so five bytes are encoded. They give Y2Fmw6k= with one
  // pad character, which is why the result ends in "=?=".
  EXPECT_EQ(encode_mcp_name("caf\xc3\xa9"), "=?base64?Y2Fmw6k=?=");
  EXPECT_EQ(encode_mcp_name("bell\x07"), "=?base64?YmVsbAc=?=");
  // A raw name that already looks wrapped is wrapped again. Sent as it is, the receiver would
  // decode it and see a different name.
  EXPECT_EQ(encode_mcp_name("=?base64?abc?="), "=?base64?PT9iYXNlNjQ/YWJjPz0=?=");
}

TEST(McpMeta, KeepsExistingMembersAndGoesLast) {
  const auto params =
      *json::parse(R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":1,"mine":2},"name":"t","arguments":{}})");
  // The _meta member comes first in the input and last in the output. Inside it the client's own
  // capabilities value replaces the 1 in its old position, the foreign member "mine" survives, and
  // the two missing members are appended.
  const json::Object out = mcp_request_meta(params);
  EXPECT_EQ(json::write_compact(out),
            R"({"name":"t","arguments":{},"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"mine":2,)"
            R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":)"
            R"({"name":"quillmesh-cli","version":"0.5.92"}}})");
  // Parameters that are not an object are dropped, and the result consists of the metadata. The
  // ten characters compared are exactly the opening of that member.
  EXPECT_EQ(json::write_compact(mcp_request_meta(json::Value(3))).substr(0, 10), R"({"_meta":{)");
}

class McpWire : public testing::ConnectedSandbox {
 protected:
  // EXPECT is used because the fatal ASSERT macros work only in functions that return void. The 60
  // s limit leaves room for the delayed answers below.
  service::ServiceHttpClient client() {
    auto made = service::ServiceHttpClient::create(std::chrono::seconds(60));
    EXPECT_TRUE(made);
    return std::move(*made);
  }
};

TEST_F(McpWire, HeadersOfBothEras) {
  auto http = client();
  const json::Value args = json::Object{{"k", "v"}};
  for (const McpEra era : {McpEra::modern, McpEra::legacy}) {
    for (const std::string workspace : {"", "ws1"}) {
      // Clearing the log lets the count below prove that a call with a given era sends a single
      // request, with no discovery before it.
      service->clear_log();
      const auto text = call_mcp_tool(http, service->mcp_url(), token, workspace, "echo", args, era);
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, R"({"k":"v"})");
      const auto sent = service->requests_to("POST", "/mcp");
      ASSERT_EQ(sent.size(), 1U);
      const DoubleRequest& r = sent[0];
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
      // An empty workspace must leave the header out altogether, not send it with an empty value.
      EXPECT_EQ(r.header("X-Quillmesh-Workspace").has_value(), !workspace.empty());
      const bool modern = era == McpEra::modern;
      EXPECT_EQ(r.header("MCP-Protocol-Version").has_value(), modern);
      EXPECT_EQ(r.header("Mcp-Method").value_or(""), modern ? "tools/call" : "");
      EXPECT_EQ(r.header("Mcp-Name").value_or(""), modern ? "echo" : "");
      const auto body = json::parse(r.body);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->find("params")->find("_meta") != nullptr, modern);
      // These 40 characters fix the order of the leading members and the id of 1. The cut falls
      // within the method name, just after "tools/".
      EXPECT_EQ(json::write_compact(*body).substr(0, 40), R"({"jsonrpc":"2.0","id":1,"method":"tools/)");
    }
  }
}

TEST_F(McpWire, EventStreamRepliesInBothEras) {
  service->set_mcp_reply_format(testing::McpReplyFormat::event_stream);
  auto http = client();
  for (const McpEra era : {McpEra::modern, McpEra::legacy}) {
    const auto text = call_mcp_tool(http, service->mcp_url(), token, "", "echo", json::Object{}, era);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "{}");
  }
}

TEST_F(McpWire, BodyLimitForAnnouncedAndChunkedBodies) {
  // This is 4194304 bytes. A body of exactly that size is accepted and one byte more is refused.
  constexpr std::size_t kLimit = std::size_t{4} << 20U;
  auto http = client();
  // An announced body states its length up front, but a chunked one does not, so its size has to
  // be counted while it arrives. Callers must see the same error for both.
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : {kLimit, kLimit + 1}) {
      service->route("POST", "/mcp", [=](const DoubleRequest&) {
        DoubleResponse response = DoubleResponse::text(200, std::string(size, 'a'));
        response.chunked = chunked;
        return response;
      });
      // The body of repeated letters is not JSON. That does no harm here, because this function
      // hands back the raw reply and leaves parsing to its caller.
      const auto reply = send_mcp_request(http, service->mcp_url(), token, "", json::Object{{"method", "ping"}},
                                          McpEra::legacy, std::nullopt);
      if (size == kLimit) {
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body.size(), kLimit);
      } else {
        ASSERT_FALSE(reply) << "chunked " << chunked;
        EXPECT_EQ(reply.error().message, "error: MCP response exceeded the byte limit.\n");
        EXPECT_EQ(reply.error().outcome_code, kClientResponseLimit);
      }
    }
  }
}

TEST_F(McpWire, FaultsGiveExactMessages) {
  struct Case {
    const char* name;
    Fault fault;
    std::string message;
    std::string_view code;
    bool cut_after_sending;  // the call went out and its answer was lost
  };
  Fault closed;
  closed.close_connection = true;
  Fault cut;
  cut.status = 200;
  cut.body = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";
  // The status arrives and the body stops after ten bytes, so the call fails while reading and not
  // while connecting. Hence the message and code differ from those of the closed connection.
  cut.cut_body_after = 10;
  Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  Fault html;
  html.status = 500;
  html.body = "<html><body>Internal Server Error</body></html>";
  html.content_type = "text/html";
  Fault latin1;
  latin1.status = 200;
  // The byte e9 begins a three-byte sequence in UTF-8, so alone at the end it is invalid. The
  // reply itself arrived whole.
  latin1.body = "caf\xe9";
  latin1.content_type = "text/plain";
  const std::vector<Case> cases = {
      {"closed connection", closed, "error: MCP request transport failed for 'tools/call'.\n", kClientRetryExhausted,
       true},
      {"cut body", cut, "error: could not read MCP response\n", kClientMetadataInvalid, true},
      {"slow answer", slow, "error: MCP request transport failed for 'tools/call'.\n", kClientRetryExhausted, true},
      {"500 with HTML", html, "error: MCP call 'echo' failed (HTTP 500).\n", kClientDiscoveryFailed, false},
      {"not UTF-8", latin1, "error: MCP response was not UTF-8.\n", kClientMetadataInvalid, false},
  };
  // The limit has to stay below the 1500 ms delay of the slow case, or that call would succeed.
  auto http = service::ServiceHttpClient::create(std::chrono::milliseconds(700));
  ASSERT_TRUE(http);
  for (const auto& c : cases) {
    service->clear_faults();
    service->set_fault("POST", "/mcp", c.fault);
    const auto got = call_mcp_tool(*http, service->mcp_url(), token, "", "echo", json::Object{}, McpEra::legacy);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().outcome_code, c.code) << c.name;
    EXPECT_EQ(got.error().kind, McpFailureKind::protocol) << c.name;
    EXPECT_EQ(got.error().cut_after_sending, c.cut_after_sending) << c.name;
    // Only the answers lost in transit lack an answer; the others came whole.
    EXPECT_EQ(got.error().no_answer, c.cut_after_sending) << c.name;
  }
}

// A handshake cut on its way changes nothing at the service; a tool call may
// have been done. A watched call is named by what it does to the waiting
// line, and its caller hears of each send before it goes out.
std::vector<std::string> g_waiting_purposes;
// Stores the purpose in a string of its own in the file-level list, since a plain function has no
// captures to write through. The test must empty the list before it installs the hook.
void note_waiting(const service::SlowWait& wait) { g_waiting_purposes.emplace_back(wait.purpose); }

TEST_F(McpWire, OnlyACutToolCallMayHaveActedAndAWatchNamesIt) {
  auto http = client();
  Fault closed;
  closed.close_connection = true;
  service->set_fault("POST", "/mcp", closed);
  const auto discovery = discover_mcp_server(http, service->mcp_url(), token, "", McpProtocolMode::modern);
  ASSERT_FALSE(discovery);
  // The two flags are separate facts: no answer came back, yet nothing can have been changed.
  // Callers use the second one to know whether a repeat could act twice.
  EXPECT_TRUE(discovery.error().no_answer);
  EXPECT_FALSE(discovery.error().cut_after_sending) << "server/discover makes nothing";

  int sends = 0;
  {
    // The watch can be found by tool name while it is in scope. Its callback refers to the
    // counter, which is therefore declared outside this block and outlives the watch.
    const ToolCallWatch watch("echo", "echoing \"notes\"", [&] { ++sends; });
    const ToolCallWatch* const found = ToolCallWatch::for_tool("echo");
    EXPECT_EQ(found, &watch);
    EXPECT_EQ(ToolCallWatch::for_tool("other"), nullptr);
    const auto cut = call_mcp_tool(http, service->mcp_url(), token, "", "echo", json::Object{}, McpEra::legacy);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().cut_after_sending);
    // The watch itself also remembers the cut, so code that holds the watch can learn of it
    // without the error value.
    EXPECT_TRUE(watch.cut_after_sending());
    EXPECT_EQ(sends, 1);

    // Another tool's call is not watched; the watched one answered late is
    // named by its purpose while it waits.
    service->clear_faults();
    Fault slow;
    // The delay is far below this client's 60 s limit, so it triggers the waiting notice and not a
    // timeout.
    slow.delay = std::chrono::milliseconds(1500);
    service->set_fault("POST", "/mcp", slow);
    g_waiting_purposes.clear();
    service::set_slow_wait_hook(&note_waiting);
    const auto other = call_mcp_tool(http, service->mcp_url(), token, "", "other", json::Object{}, McpEra::legacy);
    const auto late = call_mcp_tool(http, service->mcp_url(), token, "", "echo", json::Object{}, McpEra::legacy);
    // The hook is global, so it is removed before the checks. Left in place, it would go on
    // recording the waits of later tests.
    service::set_slow_wait_hook(nullptr);
    // The counter rose from 1 to 2 across two calls, so the call to "other" did not touch it.
    EXPECT_EQ(sends, 2);
    // A wait may be announced twice (still waiting); each names its call.
    g_waiting_purposes.erase(std::unique(g_waiting_purposes.begin(), g_waiting_purposes.end()),
                             g_waiting_purposes.end());
    // The unwatched call is named by its tool and the watched one by its purpose. Removing
    // adjacent repeats turns other, other, echoing into two entries and keeps the order of the
    // calls.
    EXPECT_EQ(g_waiting_purposes, (std::vector<std::string>{"other", "echoing \"notes\""}));
  }
  EXPECT_EQ(ToolCallWatch::for_tool("echo"), nullptr) << "the watch ends with its scope";
}

TEST_F(McpWire, StatusAndEraRejectionsOfToolCalls) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    McpEra era;
    std::string message;
    std::string_view code;
    McpFailureKind kind;
  };
  const std::string header_error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"bad header"}})";
  const std::string version_error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"old"}})";
  // Codes -32020 and -32022 are read from the body in the modern era, even under HTTP 400, and
  // yield the server's message. The same -32022 body in the legacy era yields just the HTTP
  // status, as does the modern 400 with -32601. A modern result also needs a known member, so
  // {"x":1} is refused.
  const std::vector<Case> cases = {
      {"302", 302, "", McpEra::modern, "error: MCP call 'echo' failed (HTTP 302).\n", kClientRedirectRejected,
       McpFailureKind::protocol},
      {"401", 401, "", McpEra::modern, "error: MCP call 'echo' failed (HTTP 401).\n", kClientAuthenticationFailed,
       McpFailureKind::protocol},
      {"200 in-band -32020", 200, header_error, McpEra::modern, "error: bad header\n", kClientHeaderRejected,
       McpFailureKind::rpc_error},
      {"400 with -32020", 400, header_error, McpEra::modern, "error: bad header\n", kClientHeaderRejected,
       McpFailureKind::rpc_error},
      {"400 with -32022", 400, version_error, McpEra::modern, "error: old\n", kClientNegotiationFailed,
       McpFailureKind::rpc_error},
      {"400 with -32022 in the legacy era", 400, version_error, McpEra::legacy,
       "error: MCP call 'echo' failed (HTTP 400).\n", kClientDiscoveryFailed, McpFailureKind::protocol},
      {"400 with another code", 400, R"({"error":{"code":-32601,"message":"m"}})", McpEra::modern,
       "error: MCP call 'echo' failed (HTTP 400).\n", kClientDiscoveryFailed, McpFailureKind::protocol},
      {"modern result without content", 200, R"({"result":{"x":1}})", McpEra::modern,
       "error: modern MCP tool response result is invalid\n", kClientMetadataInvalid, McpFailureKind::protocol},
      {"modern unparsable", 200, "nope", McpEra::modern, "error: could not parse MCP response\n",
       kClientMetadataInvalid, McpFailureKind::protocol},
  };
  auto http = client();
  for (const auto& c : cases) {
    // The handler refers to the current case without copying it. That holds because the next
    // round, or the route set after the loop, replaces it before another request is made.
    service->route("POST", "/mcp",
                   [&](const DoubleRequest&) { return DoubleResponse::text(c.status, c.body, "application/json"); });
    const auto got = call_mcp_tool(http, service->mcp_url(), token, "", "echo", json::Object{}, c.era);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().outcome_code, c.code) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
  }
  service->route("POST", "/mcp", [](const DoubleRequest&) {
    return DoubleResponse::text(200, R"({"result":{"structuredContent":{}}})", "application/json");
  });
  const auto structured = call_mcp_tool(http, service->mcp_url(), token, "", "echo", json::Object{}, McpEra::modern);
  ASSERT_TRUE(structured);
  // Structured content alone makes a modern result valid. There is no text item to return, so the
  // text is empty and the call still succeeds.
  EXPECT_EQ(*structured, "");
}

TEST_F(McpWire, SpellingOfTheSameUrlIsNoRedirect) {
  auto http = client();
  // The host differs from the manifest's URL in spelling alone. A comparison of raw strings could
  // take that for a redirect and reject the call.
  const std::string upper = "http://LOCALHOST:" + std::to_string(service->port()) + "/mcp";
  for (const std::string& url : std::vector<std::string>{service->mcp_url(), upper}) {
    const auto text = call_mcp_tool(http, url, token, "", "echo", json::Object{}, McpEra::legacy);
    EXPECT_TRUE(text) << url << ": " << (text ? "" : text.error().message);
  }
  // Scheme and host become lower case, the default port goes and an empty path becomes "/". The
  // path is otherwise kept, so a trailing slash still makes a different URL.
  EXPECT_EQ(service::normalized_url("HTTPS://Example.COM:443"), "https://example.com/");
  EXPECT_EQ(service::normalized_url("http://a.test:80/mcp"), "http://a.test/mcp");
  EXPECT_NE(service::normalized_url("http://a.test/mcp"), service::normalized_url("http://a.test/mcp/"));
}

// A request's own body cap stops an announced or a streamed body as soon as
// it passes, and its connect limit ends a connection that is never accepted
// long before the whole-request limit.
TEST_F(McpWire, RequestBodyCapAndConnectLimit) {
  constexpr std::size_t kCap = 1048576;
  auto http = service::ServiceHttpClient::create(std::chrono::seconds(20));
  ASSERT_TRUE(http);
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : {kCap, kCap + 1}) {
      service->route("GET", "/feed/file", [=](const DoubleRequest&) {
        DoubleResponse response = DoubleResponse::text(200, std::string(size, 'a'));
        response.chunked = chunked;
        return response;
      });
      service::ServiceRequest request;
      request.url = service->base_url() + "/feed/file";
      request.max_body_bytes = kCap;
      const auto reply = http->send(request);
      if (size == kCap) {
        ASSERT_TRUE(reply) << service::service_http_error_text(reply.error());
        EXPECT_EQ(reply->body.size(), kCap);
      } else {
        ASSERT_FALSE(reply) << "chunked " << chunked;
        // The error tells when the excess was noticed: from the announced length before the body
        // is read, or from the count of received bytes when no length was given.
        EXPECT_EQ(reply.error(),
                  chunked ? service::ServiceHttpError::body_over : service::ServiceHttpError::announced_over);
      }
    }
  }

  // A listener whose queue is full never completes a new connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is zero here, so the system picks a free one. The getsockname call below writes it
  // back into the address, which the fillers and the request URL then use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // Linux still queues a connection with a backlog of 0, so several are opened to fill it. They
  // are non-blocking because a connect that finds the queue full would otherwise stall the test
  // itself.
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The sockets stay open until after the request; closing them earlier could undo the full
    // queue.
    fillers.push_back(filler);
  }
  service::ServiceRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed/file";
  request.connect_timeout = std::chrono::milliseconds(150);
  const auto reply = http->send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), service::ServiceHttpError::timed_out);
  // curl names the time the connection was given, which is the connect limit
  // and not the request's 20 s.
  const std::string& detail = http->last_error_detail();
  const std::size_t after = detail.find(" after ");
  ASSERT_NE(after, std::string::npos) << detail;
  // The 7 skips " after " with both of its spaces, and stol stops at the first character that is
  // not a digit. A detail with "after 150 milliseconds" gives 150, well under the 20000 of the
  // whole request.
  EXPECT_LT(std::stol(detail.substr(after + 7)), 20000) << detail;
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace qm::mcp
