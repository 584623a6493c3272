#include "core/mcp/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mcp/outcome_codes.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::mcp {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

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
    std::string_view code;
  };
  const std::string rpc = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"m"}})";
  const std::string era21 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32021,"message":"m"}})";
  const std::string era20 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"m"}})";
  const auto A = McpProtocolMode::auto_;
  const auto M = McpProtocolMode::modern;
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
  auto client = service::ServiceHttpClient::create(std::chrono::seconds(5));
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(c.status) + " " + c.body.substr(0, 40) + " " + std::string(mcp_protocol_mode_word(c.mode));
    service->route("POST", "/mcp",
                   [&](const DoubleRequest&) { return DoubleResponse::text(c.status, c.body, "application/json"); });
    const auto got = discover_mcp_server(*client, service->mcp_url(), token, "", c.mode);
    if (c.outcome.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message, c.detail) << label;
      EXPECT_EQ(got.error().outcome_code, c.code) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message;
      EXPECT_EQ(got->outcome, c.outcome) << label;
      EXPECT_EQ(got->fallback_reason.value_or(""), c.detail) << label;
      EXPECT_EQ(got->response_bytes, c.body.size()) << label;
      if (c.outcome == "legacy_fallback") {
        EXPECT_EQ(got->selected_version, kLegacyVersion);
        EXPECT_EQ(got->server_name, "<not-advertised>");
      } else {
        EXPECT_EQ(got->selected_version, kModernVersion);
        EXPECT_EQ(got->server_name, "srv?x?");
        EXPECT_FALSE(got->advertised_ttl_ms);  // above 24 hours counts as not advertised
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
  const std::vector<Case> cases = {
      {std::nullopt, "", McpProtocolMode::auto_},    {"", "legacy", McpProtocolMode::legacy},
      {"modern", "legacy", McpProtocolMode::modern}, {"Auto", "", std::nullopt},
      {std::nullopt, " auto", std::nullopt},         {"legacy", "bogus", McpProtocolMode::legacy},
  };
  for (const auto& c : cases) {
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", c.env);
    write_manifest(service->mcp_url(), "", c.manifest);
    const auto got = mcp_protocol_mode();
    if (c.want) {
      ASSERT_TRUE(got) << c.manifest;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "error: invalid MCP protocol mode\n");
      EXPECT_EQ(got.error().kind, McpFailureKind::setup);
    }
  }
}

TEST(NegotiationCache, Validity) {
  const std::string url = "https://q.test/mcp";
  auto entry = [&](std::string u, std::string mode, std::string version, long long fetched, long long ttl) {
    return json::Object{
        {"schema", 1},  {"url", u}, {"mode", mode}, {"selected_version", version}, {"fetched_at_ms", fetched},
        {"ttl_ms", ttl}};
  };
  const std::uint64_t now = 1'000'000'000;
  const auto A = McpProtocolMode::auto_;
  EXPECT_EQ(cached_era(entry(url, "auto", "2026-07-28", now - 10, 600000), url, A, now), McpEra::modern);
  EXPECT_EQ(cached_era(entry(url, "auto", "2025-11-25", now - 10, 600000), url, A, now), McpEra::legacy);
  EXPECT_FALSE(cached_era(entry(url + "/", "auto", "2026-07-28", now - 10, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "modern", "2026-07-28", now - 10, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "legacy", "2025-11-25", now - 10, 600000), url, McpProtocolMode::legacy, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now + 1, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now, 0), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2025-06-18", now - 10, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now - 600000, 600000), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", -1, 600000), url, A, now));
  // A lifetime above 24 hours still ends after 24 hours.
  EXPECT_TRUE(cached_era(entry(url, "auto", "2026-07-28", now - 86399999, 99999999999), url, A, now));
  EXPECT_FALSE(cached_era(entry(url, "auto", "2026-07-28", now - 86400000, 99999999999), url, A, now));
}

TEST_F(Negotiation, DiscoversOnceThenUsesTheCache) {
  const std::string cache = sandbox.path("state/negotiation.cache.json");
  auto first = resolve_mcp_connection("echo", R"({"a":1})", 10, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, R"({"a":1})");
  const auto entry = json::parse(sandbox.read("state/negotiation.cache.json"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("url")->as_string(), service->mcp_url());
  EXPECT_EQ(entry->find("mode")->as_string(), "auto");
  EXPECT_EQ(entry->find("selected_version")->as_string(), "2026-07-28");
  EXPECT_EQ(entry->find("ttl_ms")->to_u64(), kDefaultCacheTtlMs);
  service->clear_log();
  auto second = resolve_mcp_connection("echo", "{", 10, false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "{}");  // arguments that are not JSON travel as an empty object
  EXPECT_EQ(service->count("POST", "/mcp"), 1U);

  // Legacy mode neither reads nor writes the cache.
  sandbox.set_env("QM_MCP_PROTOCOL_MODE", "legacy");
  std::filesystem::remove(cache);
  service->clear_log();
  ASSERT_TRUE(resolve_mcp_connection("echo", "{}", 10, false));
  EXPECT_EQ(service->count("POST", "/mcp"), 1U);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

// A server that stopped speaking the cached modern era: the call is rejected,
// the cache is dropped, discovery runs once and the call is made once more.
TEST_F(Negotiation, RejectedCachedEraRediscoversOnce) {
  for (const bool http_400 : {true, false}) {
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
      const std::string method = body->find("method")->as_string();
      if (method == "server/discover") return DoubleResponse::text(404, "", "text/plain");
      ++calls;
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
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(service->count("POST", "/mcp"), 3U);
    const auto entry = json::parse(sandbox.read("state/negotiation.cache.json"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->find("selected_version")->as_string(), "2025-11-25");
  }
}

TEST_F(Negotiation, TheDoublesEraRejectionSwitchBothWays) {
  // The double itself: a modern-era rejection in either form drops the cache.
  for (const auto status : {testing::McpRejectionStatus::http_400, testing::McpRejectionStatus::in_band}) {
    service->set_mcp_rejection_status(status);
    auto client = service::ServiceHttpClient::create(std::chrono::seconds(5));
    // Routing headers that disagree with the body give -32020.
    service::ServiceRequest request;
    request.method = "POST";
    request.url = service->mcp_url();
    request.headers = {{"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"MCP-Protocol-Version", "2026-07-28"},
                       {"Mcp-Method", "tools/call"},
                       {"Mcp-Name", "other"}};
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
    EXPECT_EQ(rpc_error_code(*message), -32020);
  }
}

TEST_F(Negotiation, SetupFailures) {
  sandbox.write("state/manifest.json", "{}");
  auto got = resolve_mcp_connection("echo", "{}", 10, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
  EXPECT_EQ(got.error().kind, McpFailureKind::setup);
  EXPECT_EQ(got.error().outcome_code, kClientDiscoveryFailed);

  sandbox.write("state/manifest.json", json::write_compact(json::Object{{"url", service->mcp_url()}}));
  sandbox.set_env("QUILLMESH_TOKEN", std::nullopt);
  got = resolve_mcp_connection("echo", "{}", 10, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error: no OAuth session available — run 'quillmesh login'.\n");
  EXPECT_TRUE(got.error().credential.has_value());
}

}  // namespace
}  // namespace qm::mcp
