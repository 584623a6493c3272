// The outcome codes of MCP failures: their categories (from the embedded
// category map), their remediation sentences, the embedded transport limits
// manifest, and the recording of a failure in the protocol diagnostic record.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm::mcp {

// The outcome codes the MCP client produces.
inline constexpr std::string_view kClientRetryExhausted = "client_retry_exhausted";
inline constexpr std::string_view kClientRedirectRejected = "client_redirect_rejected";
inline constexpr std::string_view kClientResponseLimit = "client_response_limit";
inline constexpr std::string_view kClientMetadataInvalid = "client_metadata_invalid";
inline constexpr std::string_view kClientDiscoveryFailed = "client_discovery_failed";
inline constexpr std::string_view kClientAuthenticationFailed = "client_authentication_failed";
inline constexpr std::string_view kClientNegotiationFailed = "client_negotiation_failed";
inline constexpr std::string_view kClientHeaderRejected = "client_header_rejected";
// Nothing at the URL answers MCP requests: HTTP 404 in both eras.
inline constexpr std::string_view kClientEndpointNotFound = "client_endpoint_not_found";

// The embedded outcome category map: {"schemaVersion": 1, "categories": {...}}.
[[nodiscard]] std::string_view outcome_category_map_text();

// The embedded transport limits manifest.
[[nodiscard]] std::string_view transport_limits_manifest_text();

// The category of `code` by the category map; "endpoint_health" for a code
// it does not name.
[[nodiscard]] std::string outcome_category(std::string_view code);

// The remediation sentence of `code` (exact, case-sensitive match); the
// default sentence for any other code.
[[nodiscard]] std::string_view outcome_remediation(std::string_view code);

// Records a failed protocol test with `code` in the diagnostic `record`:
// test state and discovery outcome "failed", a rejected fallback and the
// `failure` object; the key order stays as it was.
[[nodiscard]] json::Object mcp_outcome_remediation(json::Object record, std::string_view code);

}  // namespace qm::mcp
