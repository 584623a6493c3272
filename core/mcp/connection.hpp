// The MCP connection of one service call: the manifest's URL and workspace,
// the active credential, the configured protocol mode, `server/discover`
// with its legacy fallback, and the negotiation cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/mcp/requests.hpp"

namespace qm::mcp {

// How the protocol era is chosen.
enum class McpProtocolMode : std::uint8_t {
  legacy,  // never discover, never cache; always the legacy era
  auto_,   // discover; fall back to the legacy era on HTTP 400 or 404
  modern,  // discover; the modern era is required
};

// "legacy", "auto" or "modern".
[[nodiscard]] std::string_view mcp_protocol_mode_word(McpProtocolMode mode);

// The result of `discover_mcp_server`.
struct DiscoveryOutcome {
  std::string outcome;           // legacy_configured, legacy_fallback, modern_required, modern_discovered
  std::string selected_version;  // the era's protocol version
  std::optional<std::string> fallback_reason;
  std::optional<std::uint64_t> advertised_ttl_ms;
  std::optional<std::string> cache_scope;
  std::string server_name;
  std::string server_version;
  json::Object capability_summary;
  std::uint64_t response_bytes = 0;
  McpProtocolMode mode = McpProtocolMode::auto_;
};

// The file name of the negotiation cache in the state directory.
inline constexpr std::string_view kNegotiationCacheFileName = "negotiation.cache.json";
// The lifetime of a cache entry without an advertised one, and the longest.
inline constexpr std::uint64_t kDefaultCacheTtlMs = 600000;
inline constexpr std::uint64_t kMaxCacheTtlMs = 86400000;

// The mode from QM_MCP_PROTOCOL_MODE (when set, UTF-8 and not empty), else
// the manifest's `protocol_mode`; an unknown word is an error.
[[nodiscard]] McpResult<McpProtocolMode> mcp_protocol_mode();

// The six capability booleans of a discovery `result`.
[[nodiscard]] json::Object parse_server_capabilities(const json::Value& result);

// Runs `server/discover` (none in legacy mode) and decides the era.
[[nodiscard]] McpResult<DiscoveryOutcome> discover_mcp_server(service::ServiceHttpClient& client, std::string_view url,
                                                              std::string_view token, std::string_view workspace,
                                                              McpProtocolMode mode);

// Whether the server at `url` speaks the legacy era, after a discovery that
// fell back to it: its `initialize` handshake is answered with a result. A
// URL that answers HTTP 404 to that too has no MCP endpoint at all
// (`kClientEndpointNotFound`, with the status); any other failed answer is a
// failed negotiation.
[[nodiscard]] McpResult<void> confirm_legacy_server(service::ServiceHttpClient& client, std::string_view url,
                                                    std::string_view token, std::string_view workspace);

// The path of the negotiation cache: in the state directory, else ".".
[[nodiscard]] std::string negotiation_cache_path();

// The era a cache entry selects for `url` and `mode` at `now_ms`, when it is valid.
[[nodiscard]] std::optional<McpEra> cached_era(const std::optional<json::Object>& entry, std::string_view url,
                                               McpProtocolMode mode, std::uint64_t now_ms);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_now_ms();

// The answer of one negotiated `tools/call` and the era it was made in.
struct NegotiatedReply {
  McpHttpReply reply;
  McpEra era = McpEra::legacy;
};

// Chooses the era for `url` in `mode` (the cache while it is valid, else
// discovery, whose outcome is cached) and sends one `tools/call` of `tool`
// with the workspace header `workspace` (none when empty). A call in a cached
// era that the server refuses for its era drops the cache, rediscovers and is
// made once more. The answer's status is not judged. Without `update_cache`
// the cache is read but never written or removed (for callers that must
// leave the state directory as it is).
[[nodiscard]] McpResult<NegotiatedReply> negotiated_tool_call(service::ServiceHttpClient& client, std::string_view tool,
                                                              const json::Value& arguments, std::string_view url,
                                                              std::string_view token, std::string_view workspace,
                                                              McpProtocolMode mode, bool update_cache = true);

// Negotiates the era (cache, discovery) and calls `tool` with `arguments`.
[[nodiscard]] McpResult<std::string> negotiate_mcp_protocol(std::string_view tool, const json::Value& arguments,
                                                            std::string_view url, std::chrono::milliseconds timeout,
                                                            std::string_view token);

// The entry of every service-calling command: resolves the manifest's URL and
// the credential, then negotiates and calls `tool` with `arguments` (JSON
// text; text that is not JSON sends an empty object).
[[nodiscard]] McpResult<std::string> resolve_mcp_connection(std::string_view tool, std::string_view arguments,
                                                            std::uint64_t timeout_seconds, bool refresh_forbidden);

}  // namespace qm::mcp
