/*
 * Checks how a connection picks its protocol era, remembers it and recovers when the era or the
 * credential is refused. The tests run against a service double inside a sandbox: they script the
 * answers to "/mcp" and "/token", drive `discover_mcp_server` or `resolve_mcp_connection`, and
 * then look at the result, the request log and the files under "state/". `cached_era` is the
 * exception and is tested as a plain function with a given clock. State carries over between
 * passes of a loop, so the tests rewrite the cache or session file and clear the log before they
 * count requests.
 */
#include "core/mcp/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::mcp {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;
using testing::ToolResult;

// Built to test the limits of a good answer: the lifetime of 100000000 ms is above 24 hours
// (86400000 ms), the server name holds angle brackets, and `elicitation` is present but false.
constexpr std::string_view kComplete =
    R"({"jsonrpc":"2.0","id":"quillmesh-discover","result":{"resultType":"complete","supportedVersions":["2026-07-28"],)"
    R"("capabilities":{"tools":{},"elicitation":false},"ttlMs":100000000,"_meta":{"io.modelcontextprotocol/serverInfo":)"
    R"({"name":"srv<x>","version":"1"}}}})";

class Negotiation : public testing::ConnectedSandbox {};

TEST_F(Negotiation, DecisionTable) {
  struct Case {
    int status;
    std::string body;
    McpProtocolMode mode;
    std::string outcome;  // the discovery outcome, or empty for a failure
    std::string detail;   // the fallback reason, or the failure message
    // Stays empty in rows that succeed, where it is not compared.
    std::string_view code;
  };
  // -32601 is no era rejection while -32021 and -32020 are. That difference decides whether a 400
  // falls back to legacy or fails.
  const std::string rpc = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"m"}})";
  const std::string era21 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32021,"message":"m"}})";
  const std::string era20 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"m"}})";
  const auto A = McpProtocolMode::auto_;
  const auto M = McpProtocolMode::modern;
  // Rows are best read in pairs. An empty 404 falls back in auto mode but fails in modern mode. A
  // 400 with -32601 falls back, yet a 400 with -32021 fails, since a server that sends it does
  // know the modern era. A complete answer under a 400 is refused too, so a good body does not
  // make up for a bad status.
  const std::vector<Case> cases = {
      {200, std::string(kComplete), A, "modern_discovered", "", {}},
      {200, std::string(kComplete), M, "modern_required", "", {}},
      {404, "", A, "legacy_fallback", "empty_404", {}},
      {404, "", M, "", "error: MCP protocol negotiation failed.\n", kClientNegotiationFailed},
      {400, rpc, A, "legacy_fallback", "unrecognized_400", {}},
      {400, "<html>", A, "legacy_fallback", "unrecognized_400", {}},
      {400, "", A, "legacy_fallback", "empty_400", {}},
      {404, "not json", A, "legacy_fallback", "unrecognized_404", {}},
      {503, "", A, "", "error: MCP discovery failed.\n", kClientNegotiationFailed},
      {500, rpc, A, "", "error: modern MCP request failed.\n", kClientDiscoveryFailed},
      {401, "", A, "", "error: MCP authentication failed.\n", kClientAuthenticationFailed},
      {403, "", M, "", "error: MCP authentication failed.\n", kClientAuthenticationFailed},
      {302, "", A, "", "error: MCP endpoint returned a redirect.\n", kClientRedirectRejected},
      {200, era20, A, "", "error: modern MCP request failed.\n", kClientHeaderRejected},
      {400, era21, A, "", "error: modern MCP request failed.\n", kClientNegotiationFailed},
      {200, "not json", A, "", "error: could not parse MCP response\n", kClientMetadataInvalid},
      {200, R"({"result":null})", A, "", "error: modern MCP response missing result\n", kClientMetadataInvalid},
      {200, R"({"result":{"supportedVersions":[],"_meta":{"io.modelcontextprotocol/serverInfo":{}}}})", A, "",
       "error: modern MCP response metadata is invalid\n", kClientMetadataInvalid},
      {400, std::string(kComplete), A, "", "error: modern MCP discovery returned a non-success status.\n",
       kClientNegotiationFailed},
      {200,
       R"({"result":{"resultType":"complete","supportedVersions":["2025-11-25"],"_meta":{"io.modelcontextprotocol/serverInfo":{}}}})",
       A, "", "error: MCP endpoint does not support the required modern version.\n", kClientNegotiationFailed},
  };
  auto client = service::ServiceHttpClient::create(std::chrono::seconds(60));
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    // Many rows share a status or a body, so a failure is labelled with status, the first 40
    // characters of the body and the mode.
    const std::string label =
        std::to_string(c.status) + " " + c.body.substr(0, 40) + " " + std::string(mcp_protocol_mode_word(c.mode));
    // Set again on each pass. The handler holds `c` by reference, which is sound because the
    // requests it answers are made within the same pass.
    service->route("POST", "/mcp",
                   [&](const DoubleRequest&) { return DoubleResponse::text(c.status, c.body, "application/json"); });
    const auto got = discover_mcp_server(*client, service->mcp_url(), token, "", c.mode);
    if (c.outcome.empty()) {
      // An assertion and not an expectation: reading `error()` of a result that holds a value is
      // undefined.
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message, c.detail) << label;
      EXPECT_EQ(got.error().outcome_code, c.code) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message;
      EXPECT_EQ(got->outcome, c.outcome) << label;
      EXPECT_EQ(got->fallback_reason.value_or(""), c.detail) << label;
      // The size is that of the raw body, so an empty 404 counts 0 bytes and "<html>" counts 6.
      EXPECT_EQ(got->response_bytes, c.body.size()) << label;
      if (c.outcome == "legacy_fallback") {
        EXPECT_EQ(got->selected_version, kLegacyVersion);
        EXPECT_EQ(got->server_name, "<not-advertised>");
      } else {
        EXPECT_EQ(got->selected_version, kModernVersion);
        // "srv<x>" comes back with each angle bracket replaced by a question mark.
        EXPECT_EQ(got->server_name, "srv?x?");
        EXPECT_FALSE(got->advertised_ttl_ms);  // above 24 hours counts as not advertised
        // A capability counts by being present, not by its value: `"elicitation":false` and an
        // empty `tools` object both give true, and the names missing from the answer give false.
        // The comparison is on text, so the key order matters as well.
        EXPECT_EQ(
            json::write_compact(got->capability_summary),
            R"({"tools":true,"resources":false,"elicitation":true,"subscriptions":false,"prompts":false,"logging":false})");
      }
    }
  }
}

TEST_F(Negotiation, ProtocolModeWords) {
  struct Case {
    std::optional<std::string> env;
    std::string manifest;
    std::optional<McpProtocolMode> want;
  };
  // The environment goes before the manifest, and an empty variable counts as not set. Words must
  // match exactly: "Auto" and " auto" are both invalid. In the last row the bogus manifest word
  // does no harm, because the environment has already decided.
  const std::vector<Case> cases = {
      {std::nullopt, "", McpProtocolMode::auto_},    {"", "legacy", McpProtocolMode::legacy},
      {"modern", "legacy", McpProtocolMode::modern}, {"Auto", "", std::nullopt},
      {std::nullopt, " auto", std::nullopt},         {"legacy", "bogus", McpProtocolMode::legacy},
  };
  for (const auto& c : cases) {
    // A nullopt removes the variable, which differs from the row that sets it to an empty string.
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", c.env);
    write_manifest(service->mcp_url(), "", c.manifest);
    const auto got = mcp_protocol_mode();
    if (c.want) {
      ASSERT_TRUE(got) << c.manifest;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "error: invalid MCP protocol mode\n");
      // A wrong mode word is a setup failure, not a protocol one: it is found in local settings
      // before anything is sent.
      EXPECT_EQ(got.error().kind, McpFailureKind::setup);
    }
  }
}

TEST(NegotiationCache, Validity) {
  const std::string url = "https://q.test/mcp";
  // Builds a cache entry with a valid schema, so each expectation below can spoil one field at a
  // time.
  auto entry = [&](std::string u, std::string mode, std::string version, long long fetched, long long ttl) {
    return json::Object{
        {"schema", 1},  {"url", u}, {"mode", mode}, {"selected_version", version}, {"fetched_at_ms", fetched},
        {"ttl_ms", ttl}};
  };
  // A fixed clock in milliseconds, so that the edges of the lifetime can be hit exactly.
  const std::uint64_t now = 1'000'000'000;
  const auto A = McpProtocolMode::auto_;
  EXPECT_EQ(cached_era(entry(url, "auto", "2026-07-28", now - 10, 600000), url, A, now), McpEra::modern);
  EXPECT_EQ(cached_era(entry(url, "auto", "2025-11-25", now - 10, 600000), url, A, now), McpEra::legacy);
  // The URL is compared as written: one trailing slash is enough to make the entry useless.
  EXPECT_FALSE(cached_era(entry(url + "/", "auto", "2026-07-28", now - 10, 600000), url, A, now));
  // An entry serves only the mode it was made under.
  EXPECT_FALSE(cached_era(entry(url, "modern", "2026-07-28", now - 10, 600000), url, A, now));
  // Legacy mode does not use the cache, even when the entry names the same mode and version.
  EXPECT_FALSE(cached_era(entry(url, "legacy", "2025-11-25", now - 10, 600000), url, McpProtocolMode::legacy, now));
  // A fetch time in the future, here by 1 ms, makes the entry invalid; without this a clock set
  // back could keep it alive too long.
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now + 1, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now, 0), url, A, now));
  // A version that belongs to neither era cannot be mapped to one, so it counts as no entry.
  EXPECT_FALSE(cached_era(entry(url, "auto", "2025-06-18", now - 10, 600000), url, A, now));
  // The end of the lifetime is exclusive: at an age of exactly 600000 ms the entry has expired.
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now - 600000, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", -1, 600000), url, A, now));
  // A lifetime above 24 hours still ends after 24 hours.
  EXPECT_TRUE(cached_era(entry(url, "auto", "2026-07-28", now - 86399999, 99999999999), url, A, now));
  // One millisecond older than the entry above: at an age of 86400000 ms the 24-hour cap ends it,
  // whatever lifetime it claims.
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now - 86400000, 99999999999), url, A, now));
}

TEST_F(Negotiation, DiscoversOnceThenUsesTheCache) {
  const std::string cache = sandbox.path("state/negotiation.cache.json");
  auto first = resolve_mcp_connection("echo", R"({"a":1})", 10, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, R"({"a":1})");
  // The entry is read from disk, since a later command has just this file to learn the era from.
  const auto entry = json::parse(sandbox.read("state/negotiation.cache.json"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("url")->as_string(), service->mcp_url());
  EXPECT_EQ(entry->find("mode")->as_string(), "auto");
  EXPECT_EQ(entry->find("selected_version")->as_string(), "2026-07-28");
  EXPECT_EQ(entry->find("ttl_ms")->to_u64(), kDefaultCacheTtlMs);
  // Clearing the log leaves the second call alone in the count below.
  service->clear_log();
  auto second = resolve_mcp_connection("echo", "{", 10, false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "{}");  // arguments that are not JSON travel as an empty object
  // One request means that the tool call went out straight away, with no discovery ahead of it.
  EXPECT_EQ(service->count("POST", "/mcp"), 1U);

  // Legacy mode neither reads nor writes the cache.
  sandbox.set_env("QM_MCP_PROTOCOL_MODE", "legacy");
  // The file from the first part has to go, or the check that legacy mode writes none could not
  // hold.
  std::filesystem::remove(cache);
  service->clear_log();
  ASSERT_TRUE(resolve_mcp_connection("echo", "{}", 10, false));
  EXPECT_EQ(service->count("POST", "/mcp"), 1U);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

// A server that stopped speaking the cached modern era: the call is rejected,
// the cache is dropped, discovery runs once and the call is made once more.
TEST_F(Negotiation, RejectedCachedEraRediscoversOnce) {
  // The rejection comes once as an HTTP 400 and once inside a 200 answer; both must lead to the
  // same recovery.
  for (const bool http_400 : {true, false}) {
    // Valid in every respect and fetched just now, so the client has no local reason to doubt it.
    // The server's refusal is what must cause the rediscovery.
    const json::Object stale{{"schema", 1},
                             {"url", service->mcp_url()},
                             {"mode", "auto"},
                             {"selected_version", "2026-07-28"},
                             {"fetched_at_ms", static_cast<unsigned long long>(unix_now_ms())},
                             {"ttl_ms", 600000}};
    sandbox.write("state/negotiation.cache.json", json::write_compact(stale));
    std::atomic<int> calls{0};
    service->route("POST", "/mcp", [&](const DoubleRequest& request) {
      const auto body = json::parse(request.body);
      const std::string method(body->find("method")->as_string());
      // An empty 404 to discovery is the sign of a legacy server, so auto mode selects the legacy
      // era.
      if (method == "server/discover") return DoubleResponse::text(404, "", "text/plain");
      ++calls;
      // The client sends this header in the modern era alone, which lets the handler refuse modern
      // calls and serve legacy ones.
      if (request.header("MCP-Protocol-Version")) {
        return DoubleResponse::text(http_400 ? 400 : 200,
                                    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32021,"message":"gone"}})",
                                    "application/json");
      }
      return DoubleResponse::text(200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})",
                                  "application/json");
    });
    service->clear_log();
    const auto got = resolve_mcp_connection("echo", "{}", 10, false);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "ok");
    // Tool calls alone are counted here: the refused modern one and the legacy one that succeeded.
    EXPECT_EQ(calls.load(), 2);
    // The refused call, one discovery and the repeated call.
    EXPECT_EQ(service->count("POST", "/mcp"), 3U);
    const auto entry = json::parse(sandbox.read("state/negotiation.cache.json"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->find("selected_version")->as_string(), "2025-11-25");
  }
}

TEST_F(Negotiation, TheDoublesEraRejectionSwitchBothWays) {
  // The double itself: a modern-era rejection in either form drops the cache.
  for (const auto status : {testing::McpRejectionStatus::http_400, testing::McpRejectionStatus::in_band}) {
    // The same mismatch is sent under both settings; the status should change and the error code
    // should not.
    service->set_mcp_rejection_status(status);
    auto client = service::ServiceHttpClient::create(std::chrono::seconds(60));
    // Routing headers that disagree with the body give -32020.
    service::ServiceRequest request;
    // Put together by hand because `send_mcp_request` takes `Mcp-Name` from the tool it is given
    // and could not produce this mismatch.
    request.method = "POST";
    request.url = service->mcp_url();
    request.headers = {{"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"MCP-Protocol-Version", "2026-07-28"},
                       {"Mcp-Method", "tools/call"},
                       {"Mcp-Name", "other"}};
    // The body calls "echo" while the `Mcp-Name` header says "other"; the rest of the request is a
    // proper modern one, so the name is the sole disagreement.
    request.body = json::write_compact(
        json::Object{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", mcp_request_meta(json::Object{{"name", "echo"}, {"arguments", json::Object{}}})}});
    const auto reply = client->send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status == testing::McpRejectionStatus::http_400 ? 400 : 200);
    const auto message = parse_mcp_response(reply->body);
    ASSERT_TRUE(message);
    // The code must be readable whatever the status was, as the client recognises a refusal by it.
    EXPECT_EQ(rpc_error_code(*message), -32020);
  }
}

// Sign-in era cases against the double speaking one era, or moving between
// eras while an entry is cached: every call succeeds, rediscovering at most
// once, and the cache ends up naming the era the server speaks now.
TEST_F(Negotiation, ModernOnlyLegacyOnlyAndSwitchingServers) {
  using testing::McpEra;
  // Inside this test `McpEra` is the double's enumeration, which describes what the server speaks,
  // and not the client's type of the same name.
  struct Case {
    const char* name;
    std::optional<McpEra> before;  // the era of a first call that fills the cache
    McpEra now;
    std::string_view cached_after;
  };
  const Case cases[] = {
      {"modern only", std::nullopt, McpEra::modern_only, kModernVersion},
      {"legacy only", std::nullopt, McpEra::legacy, kLegacyVersion},
      {"cached modern, server went back to legacy", McpEra::modern_only, McpEra::legacy, kLegacyVersion},
      {"cached legacy, server is modern only", McpEra::legacy, McpEra::modern_only, kModernVersion},
  };
  // Event streams carry a log notification ahead of each result.
  for (const auto format : {testing::McpReplyFormat::json, testing::McpReplyFormat::event_stream})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      service->set_mcp_reply_format(format);
      // Each case starts without a cache; otherwise the entry left by the case before would change
      // the number of requests.
      std::filesystem::remove(sandbox.path("state/negotiation.cache.json"));
      if (c.before) {
        // The double speaks the old era just long enough for one call to fill the cache, and is
        // then switched over.
        service->set_mcp_era(*c.before);
        ASSERT_TRUE(resolve_mcp_connection("echo", R"({"n":0})", 10, false));
      }
      service->set_mcp_era(c.now);
      // The call that filled the cache is dropped from the log, so the totals below cover the two
      // calls of the loop.
      service->clear_log();
      // The first call has to find or correct the era; the second shows that the corrected entry
      // is really used.
      for (int call = 1; call <= 2; ++call) {
        const auto got = resolve_mcp_connection("echo", R"({"n":1})", 10, false);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, R"({"n":1})");
      }
      const auto entry = json::parse(sandbox.read("state/negotiation.cache.json"));
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->find("selected_version")->as_string(), c.cached_after);
      // One discovery, and a refused cached call at most once.
      std::size_t discoveries = 0;
      // Discovery requests are recognised by their method name in the body, because they share the
      // URL with the tool calls.
      for (const auto& request : service->requests_to("POST", "/mcp")) {
        if (request.body.find("server/discover") != std::string::npos) ++discoveries;
      }
      EXPECT_EQ(discoveries, 1U);
      // Without a cached era: discovery and two calls, 3 in all. With a wrong one: the refused
      // call, discovery, the repeated call and the second call, 4 in all.
      EXPECT_EQ(service->count("POST", "/mcp"), c.before ? 4U : 3U);
    }
}

// A call in a cached era answered with HTTP 400 and any JSON-RPC error (older
// servers say -32000 to a modern header, newer ones -32022 to a legacy call)
// drops the cache and rediscovers once; a 400 without a JSON-RPC body does not.
TEST_F(Negotiation, Http400WithAJsonRpcErrorOnACachedEraRediscovers) {
  struct Case {
    std::string_view cached;
    std::string refusal;
    bool rediscovers;
  };
  // -32000 and -32600 are not era rejection codes, so those rows pass through the rule that a 400
  // with any integer error code refuses the era. The last row has no JSON-RPC body and must not
  // trigger it.
  const Case cases[] = {
      {kModernVersion, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Bad Request"}})", true},
      {kLegacyVersion, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported"}})", true},
      {kLegacyVersion, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid"}})", true},
      {kModernVersion, "bad request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    const json::Object cached{{"schema", 1},
                              {"url", service->mcp_url()},
                              {"mode", "auto"},
                              {"selected_version", std::string(c.cached)},
                              {"fetched_at_ms", static_cast<unsigned long long>(unix_now_ms())},
                              {"ttl_ms", 600000}};
    sandbox.write("state/negotiation.cache.json", json::write_compact(cached));
    // Counts tool calls, as the handler answers discovery before it gets to the counter.
    int calls = 0;
    service->route("POST", "/mcp", [&](const DoubleRequest& request) {
      const auto body = json::parse(request.body);
      if (body->find("method")->as_string() == "server/discover") {
        // Discovery names the modern version in all rows, so a row that started from a legacy
        // entry repeats its call in the modern era.
        return DoubleResponse::text(200, std::string(kComplete), "application/json");
      }
      // Just the first tool call is refused. A client that gave up would return the refusal, and
      // one that called too often would show in the count.
      if (++calls == 1) return DoubleResponse::text(400, c.refusal, "application/json");
      return DoubleResponse::text(200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})",
                                  "application/json");
    });
    const auto got = resolve_mcp_connection("echo", "{}", 10, false);
    if (c.rediscovers) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "ok");
      EXPECT_EQ(calls, 2);
    } else {
      ASSERT_FALSE(got);
      // The plain status message of `read_tool_reply`: without an error code in the body nothing
      // more can be said.
      EXPECT_EQ(got.error().message, "error: MCP call 'echo' failed (HTTP 400).\n");
      // The call is not repeated when the answer gives no sign that the era was the cause.
      EXPECT_EQ(calls, 1);
    }
  }
}

// A sandbox whose credential is a stored OAuth session of the double.
class SessionConnection : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // Reset both before and after each test, so that no lock root set up by one test reaches the
    // next.
    reset_oauth_lock_root();
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", std::nullopt);
    // With the token variable removed, the credential has to come from the stored session written
    // below.
    sandbox.set_env("QUILLMESH_TOKEN", std::nullopt);
    sandbox.write("state/manifest.json", json::write_compact(json::Object{{"url", service->mcp_url()}}));
    // The tool answers with the bearer it was called with, so the result text shows which access
    // token the call really used.
    service->add_tool("echo", [](const json::Value&, const DoubleRequest& request) {
      return ToolResult::text(request.bearer().value_or(""));
    });
    // Must come before `store`, which takes the client id from `issued`.
    issued = service->issue_session();
    // Locally the token is good for another hour. A test that ends it at the service therefore
    // creates a refusal that the client cannot foresee.
    store(issued.access_token, issued.refresh_token, unix_now_seconds() + 3600);
  }
  void TearDown() override { reset_oauth_lock_root(); }

  // Replaces the whole session file; `expires_at` is in seconds. A failed assertion here leaves
  // this helper only, and the test that called it goes on.
  void store(const std::string& access, const std::string& refresh, double expires_at) {
    const json::Object session{{"url", service->mcp_url()},     {"issuer", service->base_url()},
                               {"client_id", issued.client_id}, {"access_token", access},
                               {"refresh_token", refresh},      {"expires_at", expires_at}};
    ASSERT_TRUE(write_private_json_file(sandbox.path("state/oauth.json"), session));
  }
  // Reads the file afresh on each call, so it sees a token that a refresh has just saved. The
  // session file must exist and be valid JSON.
  std::string stored_access_token() {
    return std::string(json::parse(sandbox.read("state/oauth.json"))->find("access_token")->as_string());
  }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::IssuedSession issued;
};

// The service ends an access token before its local expiry: one refresh, one
// retry, in both eras.
TEST_F(SessionConnection, RefusedBearerIsRefreshedOnceAndTheCallRetried) {
  for (const auto era : {testing::McpEra::modern_only, testing::McpEra::legacy}) {
    service->set_mcp_era(era);
    const std::string before = stored_access_token();
    // Ends the tokens at the service while the stored expiry stays in the future, so the client
    // learns of it from the refusal of its call.
    service->expire_access_tokens();
    const std::size_t issued_before = service->tokens_issued();
    const auto got = resolve_mcp_connection("echo", "{}", 10, false);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(*got, before);
    // Together with the line above: the repeated call used a new token, and that same token was
    // saved for later commands.
    EXPECT_EQ(*got, stored_access_token());
    // Exactly one more token: neither a second refresh nor one made ahead of need.
    EXPECT_EQ(service->tokens_issued(), issued_before + 1);
  }
  // Refreshing is not allowed: the refusal stands and names the state.
  service->expire_access_tokens();
  // The last argument forbids refreshing. The session could still be renewed, and the error says
  // so through its credential state instead of renewing it.
  const auto forbidden = resolve_mcp_connection("echo", "{}", 10, true);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().credential->kind, CredentialState::expired_refreshable);
}

// A revoked grant: the refresh after the 401 fails, and the command says so
// in one line; no second refresh and no second call.
TEST_F(SessionConnection, RevokedSessionFailsWithTheRefreshFailure) {
  // The local file is left as it was, so the command starts out with a session that looks valid.
  service->revoke_family(issued.family_id);
  service->clear_log();
  const auto got = resolve_mcp_connection("echo", "{}", 10, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error: OAuth session was revoked; run 'quillmesh login' to sign in again.\n");
  EXPECT_EQ(got.error().credential->kind, CredentialState::invalid_grant);
  // A refused refresh is final; asking again with the same grant could not succeed.
  EXPECT_EQ(service->count("POST", "/token"), 1U);
}

// An expired session whose refresh fails names what happened and the step
// that mends it, in one line with one "error: " prefix.
TEST_F(SessionConnection, RefreshFailuresNameTheirCause) {
  struct Case {
    DoubleResponse answer;
    std::string message;
  };
  // Four ways for a refresh to fail: a redirect, a revoked grant, a server error and another OAuth
  // error. Only the revoked grant is reported as a revoked session; the others name the HTTP
  // status and, where there is one, the error word.
  const Case cases[] = {
      {DoubleResponse::redirect("https://elsewhere.example/token", 307),
       "error: " + service->base_url() +
           "/token answered with a redirect (HTTP 307); requests that carry credentials do not follow redirects"
           " — run 'quillmesh login'.\n"},
      {DoubleResponse::json(400, json::Object{{"error", "invalid_grant"}}),
       "error: OAuth session was revoked; run 'quillmesh login' to sign in again.\n"},
      {DoubleResponse::text(500, "<html>down</html>", "text/html"),
       "error: the authorization server failed (HTTP 500) — run 'quillmesh login'.\n"},
      {DoubleResponse::json(400, json::Object{{"error", "invalid_request"}}),
       "error: the authorization server refused the refresh (HTTP 400, invalid_request) — run 'quillmesh login'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // An expiry 10 seconds in the past makes the refresh necessary before any call. The session is
    // written anew on each pass, so no case depends on what the one before left behind.
    store("expired", issued.refresh_token, unix_now_seconds() - 10);
    service->route("POST", "/token", [&](const DoubleRequest&) { return c.answer; });
    const auto got = resolve_mcp_connection("echo", "{}", 10, false);
    ASSERT_FALSE(got);
    // Comparing the whole message also proves that the "error: " prefix appears once and that the
    // text ends with one line feed.
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(Negotiation, SetupFailures) {
  // A manifest without a `url` means that no server has been chosen, and that is reported before
  // any credential is looked for.
  sandbox.write("state/manifest.json", "{}");
  auto got = resolve_mcp_connection("echo", "{}", 10, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
  EXPECT_EQ(got.error().kind, McpFailureKind::setup);
  EXPECT_EQ(got.error().outcome_code, kClientDiscoveryFailed);

  // The URL is put back so that the next failure can have just one cause, the missing credential.
  sandbox.write("state/manifest.json", json::write_compact(json::Object{{"url", service->mcp_url()}}));
  // This test stores no session file, so without the variable nothing is left to sign in with.
  sandbox.set_env("QUILLMESH_TOKEN", std::nullopt);
  got = resolve_mcp_connection("echo", "{}", 10, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error: no OAuth session available — run 'quillmesh login'.\n");
  // The credential state is filled in here because resolving the credential was the cause, which
  // lets a caller tell this from the missing connection above.
  EXPECT_TRUE(got.error().credential.has_value());
}

}  // namespace
}  // namespace qm::mcp
