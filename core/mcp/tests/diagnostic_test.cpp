/*
 * Checks the JSON record that describes the MCP protocol selection, together with the outcome code
 * tables that supply its failure categories and sentences. The fixture starts a service double,
 * points a manifest at it and clears the mode variable. The tests then steer the result through
 * two inputs: the handler installed for POST /mcp and the value of QM_MCP_PROTOCOL_MODE. Handler
 * and variable persist within a test, so the blocks of the long test depend on their order. The
 * code table test needs neither sandbox nor double.
 */
#include "core/mcp/diagnostic.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/outcome_codes.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::mcp {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

// Returns the member names in iteration order. Comparing the result with a vector therefore checks
// the order of the members as well as their presence, so a reordered record fails even when no
// member is missing.
std::vector<std::string> keys(const json::Object& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object) out.push_back(key);
  return out;
}

class Diagnostic : public testing::ConnectedSandbox {};

TEST_F(Diagnostic, BaselineKeyOrderAndLimits) {
  const json::Object record = mcp_protocol_diagnostic(McpProtocolMode::legacy);
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"schema", "report_type", "test_state", "identities", "protocol", "server",
                                      "transport", "authentication", "discovery", "routing_headers", "catalogs",
                                      "fallback", "limits", "multi_round", "subscriptions", "failure"}));
  EXPECT_EQ(record.find("protocol")->find("requested_version")->as_string(), "2025-11-25");
  EXPECT_EQ(record.find("identities")->as_array()[1].find("version")->as_string(), "2.0.0");
  // The manifest's auth word is screened for display.
  EXPECT_EQ(record.find("authentication")->find("mode")->as_string(), "<untrusted-identity>");
  const auto& limits = record.find("limits")->as_array();
  // This must be a fatal assertion, because the checks below index element 7 and would read past
  // the end of a shorter array.
  ASSERT_EQ(limits.size(), 8U);
  EXPECT_EQ(keys(limits[7].as_object()),
            (std::vector<std::string>{"id", "authority", "value", "unit", "scope", "counting", "outcome"}));
  // The last limit keeps its value member but holds null there, so a reader of the record must not
  // assume that a limit has a number.
  EXPECT_TRUE(limits[7].find("value")->is_null());
  // Independent parse of the embedded documents.
  const auto map = nlohmann::json::parse(outcome_category_map_text());
  // The map is parsed with nlohmann::json and not with the project's own parser, so text that only
  // the latter tolerates would not pass here.
  EXPECT_EQ(map["categories"].size(), 25U);
}

TEST_F(Diagnostic, OutcomesOfTheTest) {
  // Fallback on an empty 404 from a server that answers the legacy handshake.
  service->route("POST", "/mcp", [](const DoubleRequest& request) {
    // The body tells the two steps apart. A request that doesn't contain the quoted word
    // "initialize" gets the empty 404, which makes the client fall back; the handshake that
    // follows contains it and gets a 200 with a protocol version.
    if (request.body.find("\"initialize\"") != std::string::npos) {
      return DoubleResponse::json(200, json::Object{{"jsonrpc", "2.0"},
                                                    {"id", "quillmesh-handshake"},
                                                    {"result", json::Object{{"protocolVersion", "2025-11-25"}}}});
    }
    return DoubleResponse::text(404, "", "text/plain");
  });
  json::Object record = mcp_protocol_status(false);
  EXPECT_EQ(record.find("test_state")->as_string(), "passed");
  // Comparing the compact text pins the order of the four members along with their values.
  EXPECT_EQ(
      json::write_compact(*record.find("fallback")),
      R"({"attempted":true,"outcome":"accepted","decision_table_branch":"legacy_fallback","reason":"empty_404"})");
  EXPECT_EQ(record.find("protocol")->find("selected_era")->as_string(), "legacy");
  EXPECT_EQ(record.find("multi_round")->find("support")->as_string(), "not_advertised");

  // A 404 to the handshake as well: nothing there is a server. The failure
  // names the URL and sends the user to check it.
  service->route("POST", "/mcp", [](const DoubleRequest&) { return DoubleResponse::text(404, "", "text/plain"); });
  record = mcp_protocol_status(false);
  EXPECT_EQ(record.find("test_state")->as_string(), "failed");
  EXPECT_EQ(record.find("failure")->find("reason")->as_string(), "client_endpoint_not_found");
  EXPECT_EQ(record.find("failure")->find("remediation")->as_string(),
            service->mcp_url() +
                " answered HTTP 404 (not found) to the MCP requests: check the server URL, then sign in to the right "
                "one with 'quillmesh login --server https://<host>/mcp'.");
  // Any other failed handshake is a failed negotiation.
  service->route("POST", "/mcp", [](const DoubleRequest& request) {
    // The first request gets 400 and the handshake 500. The handshake status separates this from
    // the block above: 404 there means the URL is wrong, while 500 counts as a failed negotiation.
    return DoubleResponse::text(request.body.find("\"initialize\"") != std::string::npos ? 500 : 400, "", "text/plain");
  });
  record = mcp_protocol_status(false);
  EXPECT_EQ(record.find("failure")->find("reason")->as_string(), "client_negotiation_failed");

  // A redirect fails the test with its category.
  service->route("POST", "/mcp", [](const DoubleRequest&) { return DoubleResponse::redirect("http://x.test/"); });
  record = mcp_protocol_status(false);
  EXPECT_EQ(record.find("test_state")->as_string(), "failed");
  EXPECT_EQ(json::write_compact(*record.find("failure")),
            R"({"reason":"client_redirect_rejected","category":"redirect_policy","boundary":"protocol_discovery",)"
            R"("remediation":"Configure the final MCP endpoint directly. Redirects are not accepted."})");

  // An invalid mode makes no request.
  sandbox.set_env("QM_MCP_PROTOCOL_MODE", "Auto");
  // The log still holds the requests of the earlier blocks. Without clearing it, the zero count
  // below would fail whatever the call did.
  service->clear_log();
  record = mcp_protocol_status(false);
  EXPECT_EQ(service->count("*", "/mcp"), 0U);
  // The mode is matched with its case, so "Auto" is refused. The record still shows "auto" as the
  // configured mode, and the refusal appears in the failure member.
  EXPECT_EQ(record.find("protocol")->find("configured_mode")->as_string(), "auto");
  EXPECT_EQ(record.find("failure")->find("category")->as_string(), "protocol_incompatibility");

  // Legacy mode records the selection without a test.
  sandbox.set_env("QM_MCP_PROTOCOL_MODE", "legacy");
  // The redirect handler from above is still installed, so a test run against the double would
  // meet the redirect that produced "failed" earlier. The state "not_tested" marks a choice that
  // was taken from configuration alone.
  record = mcp_protocol_status(false);
  EXPECT_EQ(record.find("test_state")->as_string(), "not_tested");
  EXPECT_EQ(record.find("fallback")->find("decision_table_branch")->as_string(), "legacy_configured");
}

TEST(OutcomeCodes, CategoriesAndSentences) {
  EXPECT_EQ(outcome_category("client_metadata_invalid"), "protocol_incompatibility");
  EXPECT_EQ(outcome_category("client_discovery_failed"), "endpoint_health");
  // These two codes differ in category yet share a sentence, so neither value can be derived from
  // the other.
  EXPECT_EQ(outcome_remediation("client_metadata_invalid"), outcome_remediation("client_discovery_failed"));
  EXPECT_EQ(outcome_category("resource_not_found"), "endpoint_health");
  EXPECT_EQ(outcome_remediation("invalid_params"),
            "Check endpoint health, client configuration, and the selected protocol era.");
  EXPECT_EQ(outcome_category("CREDENTIAL_INVALID"), "endpoint_health");
  // This upper-case code gets the same sentence as the literal "unknown", so a caller receives
  // usable advice for it too.
  EXPECT_EQ(outcome_remediation("CREDENTIAL_INVALID"), outcome_remediation("unknown"));
  EXPECT_EQ(outcome_remediation("client_retry_exhausted"),
            "Check endpoint health and network access. Then retry the bounded request.");
}

}  // namespace
}  // namespace qm::mcp
