// MCP connection, protocol negotiation and the negotiation cache.
#include "core/mcp/connection.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/auth/credentials.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"

namespace qm::mcp {
namespace {

// Shared by the two ways discovery settles on the legacy version: the configured mode and the
// fallback. No server identity was read in either case, so both names are fixed placeholders. The
// fallback caller adds its reason and the byte count itself.
DiscoveryOutcome legacy_outcome(std::string outcome, McpProtocolMode mode) {
  DiscoveryOutcome out;
  out.outcome = std::move(outcome);
  out.selected_version = std::string(kLegacyVersion);
  out.server_name = "<not-advertised>";
  out.server_version = "<not-advertised>";
  out.mode = mode;
  return out;
}

// A missing or non-string member becomes "<unknown>" instead of failing discovery. Text from the
// server passes through display_safe_identity before it is stored in the outcome.
std::string identity_text(const json::Object& info, std::string_view key) {
  const json::Value* value = info.find(key);
  return display_safe_identity(value != nullptr && value->is_string() ? value->as_string() : "<unknown>");
}

// An absent member, a non-number and a number that to_u64 cannot give all come back as nullopt,
// which cached_era treats as an unusable entry.
std::optional<std::uint64_t> non_negative(const json::Object& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_u64();
}

}  // namespace

// These words are also stored in the cache file and compared by cached_era, so changing one turns
// existing entries for that mode into misses. They match the words mcp_protocol_mode accepts.
std::string_view mcp_protocol_mode_word(McpProtocolMode mode) {
  switch (mode) {
    case McpProtocolMode::legacy:
      return "legacy";
    case McpProtocolMode::auto_:
      return "auto";
    case McpProtocolMode::modern:
      return "modern";
  }
  return "auto";
}

// The environment variable wins over the manifest, but only when it is non-empty valid UTF-8;
// otherwise the manifest is read. A word that is set but unknown is an error, not a reason to try
// the other source, and the comparison is exact, so "Auto" is refused.
McpResult<McpProtocolMode> mcp_protocol_mode() {
  std::string text;
  const char* env = std::getenv("QM_MCP_PROTOCOL_MODE");
  if (env != nullptr && *env != '\0' && json::is_valid_utf8(env)) {
    text = env;
  } else {
    text = read_json_string(connection_manifest_path(), "protocol_mode");
  }
  if (text.empty() || text == "auto") return McpProtocolMode::auto_;
  if (text == "legacy") return McpProtocolMode::legacy;
  if (text == "modern") return McpProtocolMode::modern;
  return std::unexpected(mcp_error("invalid MCP protocol mode", kClientNegotiationFailed, McpFailureKind::setup));
}

// The summary holds the same six keys whatever the server sent, so readers need not test for
// absence. Only the presence of a key counts: {"tools":{}} gives tools true and the other five
// false.
json::Object parse_server_capabilities(const json::Value& result) {
  const json::Value* capabilities = result.find("capabilities");
  const json::Object* object = capabilities != nullptr ? capabilities->if_object() : nullptr;
  json::Object summary;
  for (const std::string_view key : {"tools", "resources", "elicitation", "subscriptions", "prompts", "logging"}) {
    summary.push_back(std::string(key), object != nullptr && object->contains(key));
  }
  return summary;
}

// Finds which protocol version to speak. Legacy mode answers without a request. Otherwise one
// modern discovery request is sent, and its reply is either read strictly, where any flaw is an
// error, or judged by the fallback rules, where auto mode may settle on the legacy version.
McpResult<DiscoveryOutcome> discover_mcp_server(service::ServiceHttpClient& client, std::string_view url,
                                                std::string_view token, std::string_view workspace,
                                                McpProtocolMode mode) {
  if (mode == McpProtocolMode::legacy) return legacy_outcome("legacy_configured", mode);

  const json::Object params{{"supportedVersions", json::Array{std::string(kModernVersion)}},
                            {"clientCapabilities", json::Object{}}};
  const json::Object request{{"jsonrpc", "2.0"},
                             {"id", "quillmesh-discover"},
                             {"method", "server/discover"},
                             {"params", mcp_request_meta(params)}};
  auto reply = send_mcp_request(client, url, token, workspace, request, McpEra::modern, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  const std::uint16_t status = reply->status;
  const std::string& body = reply->body;

  // The size test comes before the status and the parse, so an oversized body is reported as such
  // even on a 401. A body of exactly the limit still passes.
  if (body.size() > service::kMaxResponseBytes) {
    return std::unexpected(mcp_error("MCP response exceeded the byte limit.", kClientResponseLimit));
  }
  // The status travels with the error because resolve_mcp_connection refreshes the credential on
  // 401. A 403 gets the same message but no refresh.
  if (status == 401 || status == 403) {
    McpError failure = mcp_error("MCP authentication failed.", kClientAuthenticationFailed);
    failure.http_status = status;
    return std::unexpected(std::move(failure));
  }
  // Redirects are settled before the fallback rules, so one is an error in every mode that sends
  // the request and is never taken for a sign of a legacy server.
  if (status >= 300 && status <= 399) {
    McpError failure = mcp_error("MCP endpoint returned a redirect.", kClientRedirectRejected);
    failure.http_status = status;
    return std::unexpected(std::move(failure));
  }

  // A first look decides between the strict reading and the fallback rules.
  const auto first = parse_mcp_response(body);
  std::optional<std::int64_t> code;
  bool has_result = false;
  if (first) {
    code = rpc_error_code(*first);
    has_result = first->is_object() && first->as_object().contains("result");
  }
  // Strict means the reply is held to the modern format and cannot lead to the fallback. The cases
  // run from an unreadable body, through era rejections and other error codes, to messages without
  // a code.
  bool strict = false;
  // An unreadable body with status 200 is a broken modern reply. With 404 it may come from a
  // server that does not know the request, so the fallback rules decide.
  if (!first) {
    strict = status == 200;
  } else if (code && is_era_rejection_code(*code)) {
    // An era rejection code shows that the server understood the question, so it is reported
    // whatever the HTTP status, even with 400.
    strict = true;
  } else if (code) {
    // Other error codes leave doubt only with 400 or 404 and no result beside them. The same code
    // with status 500 is read strictly and ends as an RPC error.
    strict = (status != 400 && status != 404) || has_result;
  } else {
    strict = has_result || status == 200;
  }

  if (!strict) {
    if (status >= 500) return std::unexpected(mcp_error("MCP discovery failed.", kClientNegotiationFailed));
    // Only auto mode may fall back. In modern mode the same 400 or 404 is a failed negotiation, as
    // is any other status that gets this far, such as 429 with an unreadable body.
    if ((status == 400 || status == 404) && mode == McpProtocolMode::auto_) {
      DiscoveryOutcome out = legacy_outcome("legacy_fallback", mode);
      const bool empty = body.empty();
      // The reason records the status and whether there was a body: a 404 without one gives
      // "empty_404", and a 400 with an HTML page gives "unrecognized_400".
      out.fallback_reason =
          status == 400 ? (empty ? "empty_400" : "unrecognized_400") : (empty ? "empty_404" : "unrecognized_404");
      out.response_bytes = body.size();
      return out;
    }
    return std::unexpected(mcp_error("MCP protocol negotiation failed.", kClientNegotiationFailed));
  }

  // An unreadable body gets here only with status 200. The parser's message is kept, but its
  // outcome code is replaced so that the failure counts as invalid discovery metadata.
  auto message = parse_mcp_response(body);
  if (!message) {
    McpError error = message.error();
    error.outcome_code = std::string(kClientMetadataInvalid);
    return std::unexpected(std::move(error));
  }
  // The error code is looked at before the result, so a reply that carries both is a failure.
  if (const auto strict_code = rpc_error_code(*message)) {
    std::string_view outcome = kClientDiscoveryFailed;
    if (*strict_code == -32022 || *strict_code == -32021) outcome = kClientNegotiationFailed;
    if (*strict_code == -32020) outcome = kClientHeaderRejected;
    return std::unexpected(mcp_error("modern MCP request failed.", outcome, McpFailureKind::rpc_error));
  }
  const json::Value* result = message->find("result");
  if (result == nullptr || !result->is_object()) {
    return std::unexpected(mcp_error("modern MCP response missing result", kClientMetadataInvalid));
  }
  const json::Object& object = result->as_object();
  const json::Value* result_type = object.find("resultType");
  const json::Value* versions = object.find("supportedVersions");
  const json::Value* meta = object.find("_meta");
  const json::Value* info = meta != nullptr ? meta->find("io.modelcontextprotocol/serverInfo") : nullptr;
  // All of these members are required. Without the server info there would be no object to take
  // the name and version from further down.
  if (result_type == nullptr || !result_type->is_string() || result_type->as_string() != "complete" ||
      versions == nullptr || !versions->is_array() || meta == nullptr || !meta->is_object() || info == nullptr ||
      !info->is_object()) {
    return std::unexpected(mcp_error("modern MCP response metadata is invalid", kClientMetadataInvalid));
  }
  // Checked after the body so that a more telling error in it is reported first. Only 200 passes:
  // a well-formed result sent with 201 or 500 ends here.
  if (status != 200) {
    return std::unexpected(mcp_error("modern MCP discovery returned a non-success status.", kClientNegotiationFailed));
  }
  // One exact match is enough. Entries that are not strings are passed over and do not spoil the
  // list.
  bool supported = false;
  for (const json::Value& version : versions->as_array()) {
    if (version.is_string() && version.as_string() == kModernVersion) supported = true;
  }
  if (!supported) {
    return std::unexpected(
        mcp_error("MCP endpoint does not support the required modern version.", kClientNegotiationFailed));
  }
  DiscoveryOutcome out;
  // Legacy mode returned at the top, so the second word always means auto.
  out.outcome = mode == McpProtocolMode::modern ? "modern_required" : "modern_discovered";
  out.selected_version = std::string(kModernVersion);
  out.server_name = identity_text(info->as_object(), "name");
  out.server_version = identity_text(info->as_object(), "version");
  out.capability_summary = parse_server_capabilities(*result);
  // A lifetime above the cap is dropped, not lowered to it. The outcome then has no advertised
  // value, and negotiated_tool_call stores the default lifetime instead.
  if (const json::Value* ttl = object.find("ttlMs"); ttl != nullptr && ttl->is_number()) {
    if (const auto value = ttl->to_u64(); value && *value <= kMaxCacheTtlMs) out.advertised_ttl_ms = *value;
  }
  // Any other scope word is ignored and leaves the field at its initial value; it does not fail
  // discovery.
  if (const json::Value* scope = object.find("cacheScope"); scope != nullptr && scope->is_string()) {
    if (scope->as_string() == "public" || scope->as_string() == "private") out.cache_scope = scope->as_string();
  }
  out.response_bytes = body.size();
  out.mode = mode;
  return out;
}

// Checks that a server really answers the legacy handshake, which the fallback alone does not
// prove: any 404 can cause a fallback. Success needs a 2xx status and an object as the result. A
// 404 gets its own outcome code, separate from a refused credential and from a handshake left
// unanswered.
McpResult<void> confirm_legacy_server(service::ServiceHttpClient& client, std::string_view url, std::string_view token,
                                      std::string_view workspace) {
  const json::Object request{
      {"jsonrpc", "2.0"},
      {"id", "quillmesh-handshake"},
      {"method", "initialize"},
      {"params", json::Object{{"protocolVersion", std::string(kLegacyVersion)},
                              {"capabilities", json::Object{}},
                              {"clientInfo", json::Object{{"name", std::string(kClientName)},
                                                          {"version", std::string(kClientVersion)}}}}}};
  auto reply = send_mcp_request(client, url, token, workspace, request, McpEra::legacy, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) {
    McpError failure = mcp_error("nothing at the MCP URL answers MCP requests (HTTP 404).", kClientEndpointNotFound);
    failure.http_status = 404;
    return std::unexpected(std::move(failure));
  }
  if (reply->status == 401 || reply->status == 403) {
    McpError failure = mcp_error("MCP authentication failed.", kClientAuthenticationFailed);
    failure.http_status = reply->status;
    return std::unexpected(std::move(failure));
  }
  // Stays empty for a status outside 2xx and for an unreadable body. Both then fail below like a
  // message without a result, with the HTTP status attached.
  std::optional<json::Value> message;
  if (reply->status >= 200 && reply->status <= 299) {
    if (auto parsed = parse_mcp_response(reply->body)) message = std::move(*parsed);
  }
  const json::Value* result = message ? message->find("result") : nullptr;
  if (result == nullptr || !result->is_object()) {
    McpError failure = mcp_error("the legacy MCP handshake was not answered.", kClientNegotiationFailed);
    failure.http_status = reply->status;
    return std::unexpected(std::move(failure));
  }
  return {};
}

// Falls back to the current directory when no state directory can be resolved, so there is always
// a path to work with.
std::string negotiation_cache_path() {
  const auto dir = resolve_state_dir();
  return (std::filesystem::path(dir ? *dir : ".") / kNegotiationCacheFileName).string();
}

// A clock set before 1970 gives 0; a plain cast would wrap a negative count to a huge time.
std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Returns an era only when the entry is whole, fresh and written for this very URL and mode; every
// doubt is a miss that costs one discovery. The mode must match because an entry made under auto
// may have chosen legacy, which modern mode does not allow.
std::optional<McpEra> cached_era(const std::optional<json::Object>& entry, std::string_view url, McpProtocolMode mode,
                                 std::uint64_t now_ms) {
  if (!entry || mode == McpProtocolMode::legacy) return std::nullopt;
  const json::Value* entry_url = entry->find("url");
  const json::Value* entry_mode = entry->find("mode");
  const json::Value* version = entry->find("selected_version");
  if (entry_url == nullptr || !entry_url->is_string() || entry_url->as_string() != url) return std::nullopt;
  if (entry_mode == nullptr || !entry_mode->is_string() || entry_mode->as_string() != mcp_protocol_mode_word(mode)) {
    return std::nullopt;
  }
  const auto fetched = non_negative(*entry, "fetched_at_ms");
  const auto ttl = non_negative(*entry, "ttl_ms");
  // An entry from the future, as after the clock was set back, is a miss. The test also keeps the
  // unsigned subtraction below from wrapping.
  if (!fetched || !ttl || now_ms < *fetched) return std::nullopt;
  // The end is exclusive: fetched at 1000 with a lifetime of 500 under the cap, the entry serves
  // at 1499 and not at 1500. The cap is applied again here because the file may hold a larger
  // number.
  if (now_ms - *fetched >= std::min(*ttl, kMaxCacheTtlMs)) return std::nullopt;
  if (version == nullptr || !version->is_string()) return std::nullopt;
  if (version->as_string() == kModernVersion) return McpEra::modern;
  if (version->as_string() == kLegacyVersion) return McpEra::legacy;
  return std::nullopt;
}

// Calls a tool in the era the cache or discovery names. A cached era that the server refuses leads
// to one discovery and one more call, so at most three requests go out. The reply to the last call
// is returned as it is, even if it is another era refusal.
McpResult<NegotiatedReply> negotiated_tool_call(service::ServiceHttpClient& client, std::string_view tool,
                                                const json::Value& arguments, std::string_view url,
                                                std::string_view token, std::string_view workspace,
                                                McpProtocolMode mode, bool update_cache) {
  const std::string cache_path = negotiation_cache_path();
  if (mode != McpProtocolMode::legacy) {
    if (const auto era = cached_era(read_json_object(cache_path), url, mode, unix_now_ms())) {
      auto reply = send_tool_call(client, url, token, workspace, tool, arguments, *era);
      // A failed send says nothing about the era, so it is returned at once and the cache entry
      // stays.
      if (!reply) return std::unexpected(reply.error());
      // Whichever era was cached, a server that refuses it may have moved to
      // the other one: the cache is dropped and the era found again, once.
      if (!is_era_refusal(*reply)) return NegotiatedReply{std::move(*reply), *era};
      std::error_code ignored;
      // Removed before discovery runs, so that a discovery that fails does not leave the refused
      // era for the next command. Without update_cache the file is left alone, yet the era is
      // still found again.
      if (update_cache) std::filesystem::remove(cache_path, ignored);
    }
  }
  auto outcome = discover_mcp_server(client, url, token, workspace, mode);
  if (!outcome) return std::unexpected(outcome.error());
  // The cache lives in an existing state directory only: it is never the
  // reason one is created, with whatever mode, before a sign-in makes it.
  std::error_code no_dir;
  // Legacy mode is not cached because it needs no request to settle. A fallback under auto is
  // cached, which spares later calls the discovery that the server did not understand.
  if (update_cache && mode != McpProtocolMode::legacy &&
      std::filesystem::is_directory(std::filesystem::path(cache_path).parent_path(), no_dir)) {
    const std::uint64_t ttl =
        outcome->advertised_ttl_ms ? std::min(*outcome->advertised_ttl_ms, kMaxCacheTtlMs) : kDefaultCacheTtlMs;
    json::Object entry{{"schema", 1},
                       {"url", std::string(url)},
                       {"mode", std::string(mcp_protocol_mode_word(mode))},
                       {"selected_version", outcome->selected_version},
                       {"fetched_at_ms", static_cast<unsigned long long>(unix_now_ms())},
                       {"ttl_ms", static_cast<unsigned long long>(ttl)}};
    (void)write_json_atomic(cache_path, entry);
  }
  const McpEra era = outcome->selected_version == kModernVersion ? McpEra::modern : McpEra::legacy;
  auto reply = send_tool_call(client, url, token, workspace, tool, arguments, era);
  if (!reply) return std::unexpected(reply.error());
  return NegotiatedReply{std::move(*reply), era};
}

// Sets up the client, mode and workspace for one tool call. A bad mode setting fails before any
// request is sent. The reply is read by the rules of the era that produced it, which may differ
// from the cached one.
McpResult<std::string> negotiate_mcp_protocol(std::string_view tool, const json::Value& arguments, std::string_view url,
                                              std::chrono::milliseconds timeout, std::string_view token) {
  auto client = service::ServiceHttpClient::create(timeout);
  if (!client) {
    return std::unexpected(
        mcp_error(fmt::format("MCP request transport failed for '{}'.", tool), kClientDiscoveryFailed));
  }
  const auto mode = mcp_protocol_mode();
  if (!mode) return std::unexpected(mode.error());
  const std::string workspace = read_json_string(connection_manifest_path(), "workspace");
  auto negotiated = negotiated_tool_call(*client, tool, arguments, url, token, workspace, *mode);
  if (!negotiated) return std::unexpected(negotiated.error());
  return read_tool_reply(negotiated->reply, tool, negotiated->era);
}

namespace {

// The failure of a command whose credential could not be resolved, as one
// line: the cause when there is one (a refused refresh followed by the step
// that mends it, since the cause alone does not name it), else the fixed line
// that sends the user to `login`.
McpError credential_failure(const SessionCredentialState& state) {
  McpError error =
      state.kind == CredentialState::wrong_environment
          ? mcp_error(wrong_environment_message(state.environment), kClientDiscoveryFailed, McpFailureKind::setup)
          : mcp_error("no OAuth session available — run 'quillmesh login'.", kClientDiscoveryFailed,
                      McpFailureKind::setup);
  if (state.kind == CredentialState::signed_out) {
    // A session file that is there but unusable reads as signed out: it is
    // named, with the commands that put it right.
    if (const auto damaged = damaged_session_file()) {
      error.message = "error: not signed in (no OAuth session): " + damaged->text() + ".\n";
      error.credential = state;
      return error;
    }
  }
  if (state.kind != CredentialState::wrong_environment) {
    std::string cause = credential_failure_cause(state);
    // The cause loses its final periods and newlines so that the step reads as part of the same
    // sentence: "refresh refused.\n" becomes "refresh refused — run 'quillmesh login'.\n".
    if (state.kind == CredentialState::refresh_failed) {
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '.')) cause.pop_back();
      cause += " — run 'quillmesh login'.\n";
    }
    // An empty cause leaves the fixed line chosen above in place.
    if (!cause.empty()) error.message = std::move(cause);
  }
  error.credential = state;
  return error;
}

}  // namespace

// Runs one tool call from the stored connection: the URL comes from the manifest, the bearer from
// the session, and the call goes through negotiation. Setup problems are reported before anything
// is sent to the MCP URL.
McpResult<std::string> resolve_mcp_connection(std::string_view tool, std::string_view arguments,
                                              std::uint64_t timeout_seconds, bool refresh_forbidden) {
  // Arguments that do not parse leave this empty object in place, so the call is made without
  // arguments.
  json::Value parsed = json::Object{};
  if (auto value = json::parse(arguments)) parsed = std::move(*value);

  const std::string url = read_json_string(connection_manifest_path(), "url");
  if (url.empty()) {
    // A damaged manifest also yields no URL, so it is named here before the user is told to log
    // in.
    if (const auto damaged = damaged_connection_manifest()) {
      return std::unexpected(
          mcp_error("not connected: " + damaged->text() + ".", kClientDiscoveryFailed, McpFailureKind::setup));
    }
    return std::unexpected(mcp_error("not connected — run 'quillmesh login --server https://<host>/mcp' first.",
                                     kClientDiscoveryFailed, McpFailureKind::setup));
  }
  auto credential = resolve_session_credential(refresh_forbidden, std::nullopt);
  if (!credential) return std::unexpected(credential_failure(credential.error()));
  const auto timeout = std::chrono::seconds(timeout_seconds);
  auto result = negotiate_mcp_protocol(tool, parsed, url, timeout, *credential);
  // The service may end a session before its local expiry: a refused bearer
  // is refreshed once and the call made once more.
  if (result || result.error().http_status != 401) return result;
  // There are two layers to the answer. An empty optional means there is no renewal to report, and
  // the first 401 stands. An error inside it is a failed renewal and is explained as a credential
  // failure.
  auto renewed = refresh_refused_credential(*credential, refresh_forbidden);
  if (!renewed) return result;
  if (!*renewed) return std::unexpected(credential_failure(renewed->error()));
  // The whole negotiation runs again, since the refusal may have come from discovery before any
  // era was known. Its result is final: a second 401 is returned and not refreshed again.
  return negotiate_mcp_protocol(tool, parsed, url, timeout, **renewed);
}

}  // namespace qm::mcp
