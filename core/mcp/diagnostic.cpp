// MCP protocol status and diagnostic.
#include "core/mcp/diagnostic.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/auth/credentials.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/state_files.hpp"

namespace qm::mcp {
namespace {

// Builds the JSON record that reports how the MCP connection is configured and whether the server
// answers. A baseline is assembled first from the manifest, the session file, the embedded
// inventory and the limits, with null or "not_tested" where a result belongs. The status run then
// makes one discovery and overwrites those places, or passes the record to the failure writer in
// the outcome codes and returns early. Later steps look sections up by key and edit them in place,
// so a section must be in the baseline before a step can fill it.
constexpr std::string_view kPackageInventory =
    R"({"name":"quillmesh-cli","dependencies":{"@modelcontextprotocol/client":"2.0.0"}})";

// Yields JSON null when the inventory does not parse, or when the SDK entry is missing or not a
// string. Leading range marks are dropped: "^2.0.0" would give "2.0.0", while the present "2.0.0"
// passes through unchanged.
json::Value sdk_version() {
  const auto inventory = json::parse(kPackageInventory);
  if (!inventory) return nullptr;
  const json::Value* dependencies = inventory->find("dependencies");
  if (dependencies == nullptr || !dependencies->is_object()) return nullptr;
  const json::Value* version = dependencies->find("@modelcontextprotocol/client");
  if (version == nullptr || !version->is_string()) return nullptr;
  std::string_view text = version->as_string();
  while (!text.empty() && (text.front() == '^' || text.front() == '~' || text.front() == '=')) text.remove_prefix(1);
  // The view points into the parsed inventory, which is local, so the text must be copied out
  // before returning.
  return std::string(text);
}

// An unparsable manifest, or one without a "limits" array, gives an empty array, so the record's
// "limits" keeps its type.
json::Array transport_limits() {
  const auto manifest = json::parse(transport_limits_manifest_text());
  if (!manifest) return {};
  const json::Value* limits = manifest->find("limits");
  if (limits == nullptr || !limits->is_array()) return {};
  return limits->as_array();
}

// Precondition: `key` is in the record and holds an object. "failure" starts as null and meets
// this only after mcp_outcome_remediation has replaced it.
json::Object& member_object(json::Object& record, std::string_view key) { return record.find(key)->as_object(); }

}  // namespace

std::string_view package_inventory_text() { return kPackageInventory; }

// Keys created here are looked up by name in the functions below and in mcp_outcome_remediation;
// renaming one means changing those lookups too.
json::Object mcp_protocol_diagnostic(McpProtocolMode mode) {
  const std::string manifest = connection_manifest_path();
  const std::string auth = read_json_string(manifest, "auth");
  const std::string workspace = read_json_string(manifest, "workspace");
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false instead of an
  // exception, and so reads as "not_configured". Only the file's presence is tested, not its
  // content.
  const bool session_file = std::filesystem::is_regular_file(oauth_session_path(), ec);
  const std::string_view configured = session_file ? "configured" : "not_configured";

  json::Object record;
  record.push_back("schema", 1);
  record.push_back("report_type", "mcp_protocol_diagnostic");
  record.push_back("test_state", "not_tested");
  record.push_back("identities", json::Array{json::Object{{"name", std::string(kClientName)},
                                                          {"version", std::string(kClientVersion)},
                                                          {"identity_source", "configured"},
                                                          {"identity_trust", "configured"},
                                                          {"authoritative", true}},
                                             json::Object{{"name", "model-context-protocol-sdk"},
                                                          {"version", sdk_version()},
                                                          {"identity_source", "package_inventory"},
                                                          {"identity_trust", "package_inventory"},
                                                          {"authoritative", true}}});
  // Auto mode counts as requesting the modern version, because it tries discovery before any
  // fallback. The selected fields stay null until an era has been decided.
  record.push_back("protocol",
                   json::Object{{"configured_mode", std::string(mcp_protocol_mode_word(mode))},
                                {"requested_version",
                                 std::string(mode == McpProtocolMode::legacy ? kLegacyVersion : kModernVersion)},
                                {"selected_era", nullptr},
                                {"per_request_era", nullptr},
                                {"selected_version", nullptr}});
  record.push_back("server", json::Object{{"identity", nullptr},
                                          {"identity_source", "self_reported"},
                                          {"identity_trust", "self_reported"},
                                          {"authoritative", false},
                                          {"capability_summary", json::Object{}},
                                          {"display_only", true}});
  record.push_back("transport", json::Object{{"kind", "streamable_http"}});
  // The workspace itself is not written, only that one is set. An empty manifest value becomes
  // null, and `auth` goes through display_safe_identity before it enters the record.
  record.push_back(
      "authentication",
      json::Object{{"principal", workspace.empty() ? json::Value(nullptr) : json::Value("workspace-scoped")},
                   {"principal_source", "configured"},
                   {"principal_trust", "configured"},
                   {"mode", auth.empty() ? json::Value(nullptr) : json::Value(display_safe_identity(auth))},
                   {"oauth_metadata",
                    json::Object{{"issuer", std::string(configured)}, {"resource", std::string(configured)}}}});
  // "bounded_by" holds the id of an entry in the limits manifest, as does "page_cap_label" below.
  // Both must stay in step with the ids there, since the record carries that list under "limits".
  record.push_back("discovery", json::Object{{"outcome", "not_tested"},
                                             {"response_bytes", nullptr},
                                             {"bounded_by", "sdk.mcp_http_json_response_encoded_bytes"}});
  record.push_back("routing_headers", json::Object{{"outcome", "not_tested"}});
  record.push_back(
      "catalogs", json::Object{{"outcome", "not_tested"},
                               {"page_counts", nullptr},
                               {"cap_reached", nullptr},
                               {"page_cap_label", "product.mcp_catalog_list_max_pages"},
                               {"advertised_cache_policy", json::Object{{"ttlMs", nullptr}, {"cacheScope", nullptr}}}});
  record.push_back(
      "fallback",
      json::Object{
          {"attempted", false}, {"outcome", "not_attempted"}, {"decision_table_branch", nullptr}, {"reason", nullptr}});
  record.push_back("limits", transport_limits());
  record.push_back("multi_round", json::Object{{"support", "not_tested"}, {"last_failure_boundary", nullptr}});
  record.push_back("subscriptions", json::Object{{"support", "not_tested"}, {"last_stream_outcome", "not_tested"}});
  record.push_back("failure", nullptr);
  return record;
}

// "test_state" is left at "not_tested": legacy mode runs no discovery, so the era comes from
// configuration and not from an answer of the server.
json::Object record_legacy_selection(json::Object record, const DiscoveryOutcome& discovery) {
  json::Object& protocol = member_object(record, "protocol");
  protocol.set("selected_era", "legacy");
  protocol.set("per_request_era", "legacy");
  protocol.set("selected_version", discovery.selected_version);
  member_object(record, "fallback").set("decision_table_branch", discovery.outcome);
  return record;
}

// The order of the early returns sets what the record says: no URL or credential leaves the
// baseline untouched, a failed step marks it failed, and only a run that gets past all of them is
// marked "passed".
json::Object mcp_protocol_status(bool refresh_forbidden) {
  const auto mode = mcp_protocol_mode();
  // Without a valid mode there is still a record to return, so the baseline is built for auto mode
  // and then marked with the mode's error code.
  if (!mode) return mcp_outcome_remediation(mcp_protocol_diagnostic(McpProtocolMode::auto_), mode.error().outcome_code);
  json::Object record = mcp_protocol_diagnostic(*mode);
  const std::string manifest = connection_manifest_path();
  const std::string url = read_json_string(manifest, "url");
  // Nothing can be sent without a URL, nor without a credential below, so both cases return the
  // baseline with "not_tested" and a null failure.
  if (url.empty()) return record;
  const auto credential = resolve_session_credential(refresh_forbidden, std::nullopt);
  if (!credential) return record;
  auto client = service::ServiceHttpClient::create(std::chrono::seconds(10));
  if (!client) return mcp_outcome_remediation(std::move(record), kClientRetryExhausted);
  // Must remain a named local: it then lives until the function returns and spans both the
  // discovery and the legacy confirmation, where a temporary would be gone before the first
  // request.
  const service::RequestDescription described("the connection check");
  const std::string workspace = read_json_string(manifest, "workspace");
  const auto discovery = discover_mcp_server(*client, url, *credential, workspace, *mode);
  if (!discovery) return mcp_outcome_remediation(std::move(record), discovery.error().outcome_code);
  // Has to come before the success part below, which would mark the record "passed" although no
  // server was asked.
  if (*mode == McpProtocolMode::legacy) return record_legacy_selection(std::move(record), *discovery);
  // A refused discovery reads as an older server only once that server
  // answers a request of its own era: a URL that answers 404 to everything
  // is no server at all, and the user is sent to check it.
  if (discovery->outcome == "legacy_fallback") {
    if (auto confirmed = confirm_legacy_server(*client, url, *credential, workspace); !confirmed) {
      json::Object failed = mcp_outcome_remediation(std::move(record), confirmed.error().outcome_code);
      if (confirmed.error().http_status == 404) {
        // Replaces the general sentence for the code with one that names the URL. This lookup
        // works only on `failed`, where "failure" is already an object; other statuses keep the
        // general sentence.
        member_object(failed, "failure")
            .set("remediation", fmt::format("{} answered HTTP 404 (not found) to the MCP requests: check the server "
                                            "URL, then sign in to the right one with 'quillmesh login --server "
                                            "https://<host>/mcp'.",
                                            url));
      }
      return failed;
    }
  }

  // Any selected version other than the modern one counts as legacy.
  const std::string era = discovery->selected_version == kModernVersion ? "modern" : "legacy";
  record.set("test_state", "passed");
  json::Object& protocol = member_object(record, "protocol");
  protocol.set("selected_era", era);
  protocol.set("per_request_era", era);
  protocol.set("selected_version", discovery->selected_version);
  // Only these two keys change, so the section keeps its "self_reported" source and
  // "authoritative" false: name and version are the server's own claim.
  json::Object& server = member_object(record, "server");
  server.set("identity", json::Object{{"name", discovery->server_name}, {"version", discovery->server_version}});
  server.set("capability_summary", discovery->capability_summary);
  json::Object& found = member_object(record, "discovery");
  found.set("outcome", "passed");
  // std::uint64_t is a different built-in type on different platforms; the cast gives the JSON
  // value the same one everywhere.
  found.set("response_bytes", static_cast<unsigned long long>(discovery->response_bytes));
  const bool attempted = discovery->outcome == "legacy_fallback";
  // The whole section is replaced. An auto-mode server that refuses discovery but passes the
  // legacy confirmation gives attempted true, outcome "accepted" and branch "legacy_fallback";
  // without a fallback it reads false and "not_attempted".
  record.set("fallback", json::Object{{"attempted", attempted},
                                      {"outcome", attempted ? "accepted" : "not_attempted"},
                                      {"decision_table_branch", discovery->outcome},
                                      {"reason", discovery->fallback_reason ? json::Value(*discovery->fallback_reason)
                                                                            : json::Value(nullptr)}});
  // A missing key, a value that is not a boolean and false all read as "not_advertised"; only a
  // true boolean gives "supported".
  auto supported = [&](std::string_view key) {
    const json::Value* value = discovery->capability_summary.find(key);
    return value != nullptr && value->is_bool() && value->as_bool() ? "supported" : "not_advertised";
  };
  // Support for multi-round calls is read from the "elicitation" capability. It shows what the
  // server advertises; no such call is made here, so the sibling "last_failure_boundary" stays
  // null.
  member_object(record, "multi_round").set("support", supported("elicitation"));
  member_object(record, "subscriptions").set("support", supported("subscriptions"));
  return record;
}

}  // namespace qm::mcp
