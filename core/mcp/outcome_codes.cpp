// Outcome codes, categories and remediation sentences.
#include "core/mcp/outcome_codes.hpp"

#include <array>
#include <utility>

namespace qm::mcp {
namespace {

// Turns an outcome code into a category and a remediation sentence, and writes both into a
// diagnostic record when a check fails. Categories come from embedded JSON that is parsed at each
// lookup, sentences from a compiled table that is scanned in order. Each lookup has its own
// default, so an unknown code still yields a usable failure section. The two sources are separate:
// a new code needs an entry in both, or it gets the default of the one it is missing from. The
// transport limits are also kept here, as JSON text for the diagnostic to parse.
constexpr std::string_view kDefaultSentence =
    "Check endpoint health, client configuration, and the selected protocol era.";

// Several codes may share a category: "workspace_required" and "workspace_forbidden" both map to
// "workspace_selection". The compiler does not check this text; if an edit breaks the JSON, every
// code falls back to "endpoint_health" without an error.
constexpr std::string_view kCategoryMap = R"({
  "schemaVersion": 1,
  "categories": {
    "header_mismatch": "header_mismatch",
    "missing_client_capability": "missing_required_tools",
    "unsupported_protocol_version": "protocol_incompatibility",
    "resource_not_found": "endpoint_health",
    "method_not_found": "missing_required_tools",
    "invalid_params": "endpoint_health",
    "invalid_request_state": "governance_boundary",
    "subscription_limit": "subscription_limit",
    "invalid_mcp_origin": "origin_policy",
    "server_response_limit": "response_limit",
    "workspace_required": "workspace_selection",
    "workspace_forbidden": "workspace_selection",
    "credential_invalid": "auth_rejection",
    "client_negotiation_failed": "protocol_incompatibility",
    "client_discovery_failed": "endpoint_health",
    "client_authentication_failed": "issuer_or_audience_mismatch",
    "client_metadata_invalid": "protocol_incompatibility",
    "client_catalog_invalid": "pagination_failure",
    "client_response_limit": "response_limit",
    "client_redirect_rejected": "redirect_policy",
    "client_header_rejected": "header_mismatch",
    "client_url_elicitation_rejected": "governance_boundary",
    "client_sensitive_elicitation_rejected": "governance_boundary",
    "client_input_payload_limit": "governance_boundary",
    "client_retry_exhausted": "retry_failure"
  }
})";

// The raw string ends at the first closing parenthesis followed directly by a double quote, so no
// JSON string in it may end with a closing parenthesis. As with the category map, broken JSON
// still compiles; the diagnostic then shows an empty "limits" array. A null "value" marks a limit
// with no number, so readers must not expect a number in each entry. The ids are also used as
// labels in the diagnostic's baseline record.
constexpr std::string_view kLimitsManifest = R"({
  "schemaVersion": 1,
  "product": "Quillmesh",
  "schemaConsumption": "Clients read each limit by its id and enforce the value in the unit and scope given; unknown ids are ignored.",
  "observability": "A request refused by a limit reports the outcome code named by that limit.",
  "limits": [
    {"id": "sdk.mcp_http_json_response_encoded_bytes", "authority": "SDK", "value": 4194304, "unit": "bytes", "scope": "per response", "counting": "Encoded HTTP response bytes, before JSON decoding or buffering.", "outcome": "client_response_limit"},
    {"id": "sdk.mcp_sse_event_encoded_bytes", "authority": "SDK", "value": 1048576, "unit": "bytes", "scope": "per SSE event", "counting": "Encoded event bytes, including SSE field framing, before event JSON decoding.", "outcome": "client_response_limit"},
    {"id": "product.mcp_discovery_payload_encoded_bytes", "authority": "product", "value": 4194304, "unit": "bytes", "scope": "per response", "counting": "The SDK HTTP response limit applies to server/discover before JSON decoding.", "outcome": "client_response_limit"},
    {"id": "product.mcp_tool_call_or_resource_read_result_encoded_bytes", "authority": "product", "value": 5242880, "unit": "bytes", "scope": "per quillmesh_read_image_version or quillmesh_read_image_candidate tool call or document-version resource read", "counting": "Encoded plain-JSON HTTP response bytes, including the JSON-RPC envelope, native image or blob base64, bounded metadata, trace context, and audit receipt. The shipped client selects this product limit only for the image-read shapes named in this scope and refuses SSE for them. All other tool and resource responses retain the 4194304-byte SDK response limit; SSE retains the 1048576-byte per-event SDK limit.", "outcome": "client_response_limit"},
    {"id": "product.mcp_catalog_page_encoded_bytes", "authority": "product", "value": 4194304, "unit": "bytes", "scope": "per catalog page", "counting": "Plain JSON transport permits up to 4194304 encoded bytes per catalog page before JSON decoding. SSE delivers one page in one event, so the 1048576-byte per-event SDK limit is the effective SSE ceiling, including SSE field framing.", "outcome": "client_response_limit"},
    {"id": "product.mcp_catalog_list_max_pages", "authority": "product", "value": 64, "unit": "pages", "scope": "per catalog list operation", "counting": "Catalog pages requested in one automatic list operation, including the first page.", "outcome": "client_catalog_invalid"},
    {"id": "product.mcp_advertised_schema_encoded_bytes", "authority": "product", "value": 1048576, "unit": "bytes", "scope": "per tools/list response", "counting": "Canonical UTF-8 JSON bytes of the advertised tool schema array.", "outcome": "server_response_limit"},
    {"id": "normative.mcp_message_size", "authority": "normative", "value": null, "unit": "bytes", "scope": "not defined", "counting": "MCP does not define one numeric message-size limit for this transport.", "outcome": null}
  ]
})";

// The array size must match the rows. One row too many does not compile, but one too few leaves an
// empty pair at the end, and an empty code would then match it and return an empty sentence
// instead of the default. Codes should be unique, since the scan stops at the first match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kSentences{{
    {"header_mismatch", "Update the client and confirm that modern routing headers match the request."},
    {"missing_client_capability", "Enable the required client capability or use a method that the client supports."},
    {"unsupported_protocol_version",
     "Confirm the configured protocol mode and the server versions. Use auto mode only when legacy fallback is "
     "permitted."},
    {"method_not_found", "Confirm that the selected protocol era supports the required tool or method."},
    {"invalid_request_state", "Restart the governed request and submit only the current bounded response."},
    {"subscription_limit", "Close an open subscription or wait for it to end. Then retry."},
    {"invalid_mcp_origin",
     "Use the configured MCP origin. Confirm that the Host and Origin headers identify the same site."},
    {"server_response_limit", "Reduce the response size or catalog page size. Then retry."},
    {"workspace_required", "Select one accessible workspace and retry."},
    {"workspace_forbidden", "Select a workspace that the current credential can access."},
    {"credential_invalid",
     "Sign in again. Confirm that the credential is present, current, not revoked, and issued for this endpoint."},
    {"client_negotiation_failed",
     "Confirm the configured protocol mode and the server versions. Use auto mode only when legacy fallback is "
     "permitted."},
    {"client_discovery_failed", "Update the client or server. Then retry protocol discovery."},
    {"client_endpoint_not_found",
     "Check the server URL: nothing there answers MCP requests. Sign in to the right server with 'quillmesh login "
     "--server https://<host>/mcp'."},
    {"client_authentication_failed",
     "Sign in again. Confirm that the credential issuer, audience, scope, and workspace are correct."},
    {"client_metadata_invalid", "Update the client or server. Then retry protocol discovery."},
    {"client_catalog_invalid",
     "Check catalog pagination. Confirm that cursors do not repeat and that the page cap is sufficient."},
    {"client_response_limit", "Reduce the response size or catalog page size. Then retry."},
    {"client_redirect_rejected", "Configure the final MCP endpoint directly. Redirects are not accepted."},
    {"client_header_rejected", "Update the client and confirm that modern routing headers match the request."},
    {"client_url_elicitation_rejected", "Use form elicitation or an Quillmesh governed human-action surface."},
    {"client_sensitive_elicitation_rejected",
     "Remove sensitive fields from elicitation. Use the approved credential flow."},
    {"client_input_payload_limit", "Reduce the elicitation response below the configured product limit."},
}};

}  // namespace

// Both texts are constants with static storage, so the returned views stay valid for the whole
// run.
std::string_view outcome_category_map_text() { return kCategoryMap; }
std::string_view transport_limits_manifest_text() { return kLimitsManifest; }

// Looks `code` up by exact name, checking the type at each level before descending.
// "credential_invalid" gives "auth_rejection"; "client_endpoint_not_found" has a sentence but no
// entry in the map, so it gives the default "endpoint_health".
std::string outcome_category(std::string_view code) {
  const auto map = json::parse(kCategoryMap);
  if (map && map->is_object()) {
    const json::Value* categories = map->as_object().find("categories");
    if (categories != nullptr && categories->is_object()) {
      const json::Value* category = categories->as_object().find(code);
      // The category must be returned as a copy, because the parsed map is destroyed when the
      // function returns.
      if (category != nullptr && category->is_string()) return std::string(category->as_string());
    }
  }
  // Reached for an unknown code as well as for a map that does not parse or has the wrong shape.
  return "endpoint_health";
}

// Returns a view of constant text, so the result does not depend on the lifetime of `code`.
std::string_view outcome_remediation(std::string_view code) {
  // This code has no row in the table; without the branch it would get the default sentence.
  if (code == "client_retry_exhausted")
    return "Check endpoint health and network access. Then retry the bounded request.";
  // Matches whole codes only, case included. "resource_not_found" and "invalid_params" have a
  // category but no row here, so they end at the default sentence.
  for (const auto& [name, sentence] : kSentences) {
    if (name == code) return sentence;
  }
  return kDefaultSentence;
}

// Takes the record by value, so a caller can move its own in and use the returned one. Sections
// not named here stay as they were: after a failed discovery the protocol section still has its
// null era and version.
json::Object mcp_outcome_remediation(json::Object record, std::string_view code) {
  record.set("test_state", "failed");
  // The discovery section is optional here, so a record without one is accepted. Only its outcome
  // changes; the byte count and the limit label beside it are kept.
  if (json::Value* discovery = record.find("discovery"); discovery != nullptr && discovery->is_object()) {
    discovery->as_object().set("outcome", "failed");
  }
  // Replaces the whole section, so nothing from an earlier state remains. The code becomes the
  // reason, copied into a string because the parameter is only a view.
  record.set("fallback", json::Object{{"attempted", false},
                                      {"outcome", "rejected"},
                                      {"decision_table_branch", "hard_failure"},
                                      {"reason", std::string(code)}});
  // Turns "failure" from the baseline's null into an object, which mcp_protocol_status relies on
  // when it overwrites "remediation" after an HTTP 404. For "workspace_required" the category is
  // "workspace_selection" and the remediation "Select one accessible workspace and retry."
  record.set("failure", json::Object{{"reason", std::string(code)},
                                     {"category", outcome_category(code)},
                                     {"boundary", "protocol_discovery"},
                                     {"remediation", std::string(outcome_remediation(code))}});
  return record;
}

}  // namespace qm::mcp
