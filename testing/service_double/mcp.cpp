// The MCP endpoint of the service double: JSON-RPC 2.0 over HTTP POST at
// "/mcp". The modern era answers `server/discover` and checks each request's
// `_meta` envelope against the routing headers before anything else, as
// current servers do; requests without an envelope are served as the legacy
// era, which negotiates with `initialize` and checks only the
// MCP-Protocol-Version header. Replies are chunked JSON or an event stream.
#include <sodium.h>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

using Impl = ServiceDouble::Impl;

constexpr std::string_view kModernVersion = "2026-07-28";
constexpr std::string_view kLegacyVersion = "2025-11-25";
// The versions a legacy-era server negotiates and accepts in MCP-Protocol-Version.
constexpr std::array<std::string_view, 5> kLegacyVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                             "2024-10-07"};

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kTransportError = -32000;
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;

json::Object rpc_error(const json::Value& id, int code, std::string_view message) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::Object{{"code", code}, {"message", message}}}};
}

json::Object rpc_result(const json::Value& id, json::Value result) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// An answer before any JSON-RPC processing: always plain JSON, never an event stream.
DoubleResponse transport_error(int status, const json::Value& id, int code, std::string_view message) {
  DoubleResponse response = DoubleResponse::json(status, rpc_error(id, code, message));
  response.chunked = true;
  if (status == 405) response.headers.emplace_back("Allow", "POST");
  return response;
}

// A JSON-RPC answer in the configured framing. An event stream carries a log
// notification before the message, as servers that stream progress do.
DoubleResponse reply(McpReplyFormat format, const std::string& method, const json::Object& message) {
  if (format == McpReplyFormat::json) {
    DoubleResponse response = DoubleResponse::json(200, message);
    response.chunked = true;
    return response;
  }
  const json::Object log{
      {"jsonrpc", "2.0"},
      {"method", "notifications/message"},
      {"params",
       json::Object{{"level", "info"}, {"logger", "quillmesh-service-double"}, {"data", "handling " + method}}}};
  DoubleResponse response =
      DoubleResponse::text(200,
                           "event: message\ndata: " + json::write_compact(log) +
                               "\n\nevent: message\ndata: " + json::write_compact(message) + "\n\n",
                           "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.chunked = true;
  return response;
}

std::string trim_ows(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

std::optional<std::string> trimmed_header(const DoubleRequest& request, std::string_view name) {
  const auto value = request.header(name);
  if (!value) return std::nullopt;
  return trim_ows(*value);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether the Content-Type's media type (parameters aside) is application/json.
bool is_json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  return lower_ascii(trim_ows(std::string_view(*value).substr(0, value->find(';')))) == "application/json";
}

bool is_modern_version(std::string_view version) { return version >= kModernVersion; }

bool is_legacy_version(std::string_view version) {
  return std::find(kLegacyVersions.begin(), kLegacyVersions.end(), version) != kLegacyVersions.end();
}

// The `Mcp-Name` header value decoded from its "=?base64?...?=" form.
std::optional<std::string> decode_mcp_name(const std::string& header) {
  if (!(header.starts_with("=?base64?") && header.ends_with("?=") && header.size() >= 11)) return header;
  const std::string encoded = header.substr(9, header.size() - 11);
  std::string out(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

const json::Object* request_meta(const json::Value* params) {
  const json::Value* meta = params != nullptr ? params->find("_meta") : nullptr;
  return meta != nullptr ? meta->if_object() : nullptr;
}

// A request the endpoint refuses before dispatch.
struct Rejection {
  int status = 400;
  int code = 0;
  std::string message;
};

// How a request is served: as the modern era, as the legacy era, or refused.
struct EraRoute {
  bool modern = false;
  std::optional<Rejection> rejection;
};

Rejection header_mismatch(std::string message) {
  return Rejection{400, kHeaderMismatch, "Bad Request: the request headers and body disagree: " + std::move(message)};
}

// The modern era's checks: the envelope in `_meta` decides the era; the
// routing headers must then be present and agree with the body.
EraRoute classify_modern(const DoubleRequest& request, const std::string& method, const json::Value* params) {
  const auto version_header = trimmed_header(request, "MCP-Protocol-Version");
  const auto method_header = trimmed_header(request, "Mcp-Method");
  const json::Object* meta = request_meta(params);
  const json::Value* claim = meta != nullptr ? meta->find(kVersionKey) : nullptr;
  const bool header_modern = version_header && is_modern_version(*version_header);

  if (claim == nullptr) {
    if (header_modern) {
      return EraRoute{false, Rejection{400, kInvalidParams,
                                       "Invalid params: the MCP-Protocol-Version header names protocol revision " +
                                           *version_header +
                                           ", but the request is missing the required per-request "
                                           "envelope key(s): " +
                                           std::string(meta == nullptr ? "_meta" : kVersionKey)}};
    }
    return EraRoute{false, std::nullopt};
  }
  const json::Value* capabilities = meta->find(kCapabilitiesKey);
  const json::Value* client_info = meta->find(kClientInfoKey);
  if (!claim->is_string() || capabilities == nullptr || !capabilities->is_object() ||
      (client_info != nullptr && !client_info->is_object())) {
    return EraRoute{false, Rejection{400, kInvalidParams, "Invalid _meta envelope for protocol revision 2026-07-28"}};
  }
  const std::string claimed(claim->as_string());
  if (version_header && *version_header != claimed) {
    return EraRoute{false, header_mismatch("the body envelope names protocol version " + claimed +
                                           " but the MCP-Protocol-Version header names " + *version_header)};
  }
  if (method_header && *method_header != method) {
    return EraRoute{false, header_mismatch("the body names method " + method + " but the Mcp-Method header names " +
                                           *method_header)};
  }
  if (claimed != kModernVersion) {
    return EraRoute{false, Rejection{400, kUnsupportedVersion,
                                     "Unsupported protocol version: " + claimed + " (supported versions: 2026-07-28)"}};
  }
  if (!version_header) {
    return EraRoute{false, header_mismatch("the body envelope names protocol version " + claimed +
                                           " but the required MCP-Protocol-Version header is absent")};
  }
  if (!method_header) {
    return EraRoute{
        false, header_mismatch("the body names method " + method + " but the required Mcp-Method header is absent")};
  }
  if (method == "tools/call") {
    const json::Value* name = params->find("name");
    if (name != nullptr && name->is_string()) {
      const auto name_header = trimmed_header(request, "Mcp-Name");
      if (!name_header) {
        return EraRoute{false, header_mismatch("the body carries params.name=\"" + std::string(name->as_string()) +
                                               "\" but the required Mcp-Name header is absent")};
      }
      const auto decoded = decode_mcp_name(*name_header);
      if (!decoded)
        return EraRoute{false, header_mismatch("the Mcp-Name header carries an invalid Base64 sentinel value")};
      if (*decoded != name->as_string()) {
        return EraRoute{false, header_mismatch("the body carries params.name=\"" + std::string(name->as_string()) +
                                               "\" but the Mcp-Name header names \"" + *decoded + "\"")};
      }
    }
  }
  return EraRoute{true, std::nullopt};
}

// The legacy era checks only that a given MCP-Protocol-Version is one it speaks.
std::optional<Rejection> check_legacy(const DoubleRequest& request) {
  const auto version = trimmed_header(request, "MCP-Protocol-Version");
  if (!version || is_legacy_version(*version)) return std::nullopt;
  return Rejection{400, kTransportError,
                   "Bad Request: Unsupported protocol version: " + *version +
                       " (supported versions: 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05, 2024-10-07)"};
}

json::Object server_info() { return json::Object{{"name", "quillmesh-service-double"}, {"version", "1.0.0"}}; }

// Marks a modern-era result complete (the era's results say whether more input is needed).
json::Value complete(json::Value result, bool modern) {
  if (modern && result.is_object() && !result.as_object().contains("resultType")) {
    result.as_object().set("resultType", "complete");
  }
  return result;
}

// Answers one request that passed the era checks.
json::Object dispatch_request(const McpState& state, const DoubleRequest& request, const std::string& method,
                              const json::Value& id, const json::Value* params, bool modern) {
  if (method == "server/discover" && state.era != McpEra::legacy) {
    json::Array versions{kModernVersion};
    if (state.era == McpEra::modern) versions.emplace_back(kLegacyVersion);
    json::Object result{
        {"resultType", "complete"},
        {"supportedVersions", std::move(versions)},
        {"capabilities", json::Object{{"tools", json::Object{}}}},
    };
    if (state.discovery_ttl_ms) result.push_back("ttlMs", static_cast<unsigned long long>(*state.discovery_ttl_ms));
    result.push_back("cacheScope", "private");
    result.push_back("_meta", json::Object{{"io.modelcontextprotocol/serverInfo", server_info()}});
    return rpc_result(id, std::move(result));
  }
  if (method == "initialize" && !modern) {
    std::string version(kLegacyVersion);
    const json::Value* asked = params != nullptr ? params->find("protocolVersion") : nullptr;
    if (asked != nullptr && asked->is_string() && is_legacy_version(asked->as_string())) version = asked->as_string();
    return rpc_result(id, json::Object{{"protocolVersion", version},
                                       {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
                                       {"serverInfo", server_info()}});
  }
  if (method == "ping") return rpc_result(id, complete(json::Object{}, modern));
  if (method == "tools/list") {
    json::Array tools;
    for (const auto& tool : state.tools) {
      tools.emplace_back(json::Object{
          {"name", tool.name}, {"description", tool.description}, {"inputSchema", json::Object{{"type", "object"}}}});
    }
    json::Object result{{"tools", std::move(tools)}};
    // A modern listing says how long it may be cached and by whom; clients
    // of that era refuse one without.
    if (modern) {
      result.push_back("ttlMs", static_cast<unsigned long long>(state.discovery_ttl_ms.value_or(600000)));
      result.push_back("cacheScope", "private");
    }
    return rpc_result(id, complete(std::move(result), modern));
  }
  if (method == "tools/call") {
    const json::Value* name = params != nullptr ? params->find("name") : nullptr;
    if (name == nullptr || !name->is_string()) return rpc_error(id, kInvalidParams, "tools/call needs a tool name");
    const auto tool = std::find_if(state.tools.begin(), state.tools.end(),
                                   [&](const McpTool& t) { return t.name == name->as_string(); });
    if (tool == state.tools.end())
      return rpc_error(id, kInvalidParams, "Tool " + std::string(name->as_string()) + " not found");
    const json::Value* arguments = params->find("arguments");
    const json::Value empty = json::Object{};
    ToolResult result = tool->handler(arguments != nullptr ? *arguments : empty, request);
    return rpc_result(id, complete(std::move(result.result), modern));
  }
  return rpc_error(id, kMethodNotFound, "Method not found");
}

DoubleResponse handle_mcp(Impl& impl, const DoubleRequest& request) {
  McpState state;
  {
    std::lock_guard lock(impl.mutex);
    state.era = impl.mcp.era;
    state.format = impl.mcp.format;
    state.rejection_status = impl.mcp.rejection_status;
    state.discovery_ttl_ms = impl.mcp.discovery_ttl_ms;
    state.tools = impl.mcp.tools;
  }
  const auto token = request.bearer();
  if (!token || !impl.bearer_record(*token)) {
    const std::string_view description =
        token ? "The access token is expired, revoked or unknown." : "Missing Authorization header";
    DoubleResponse response =
        DoubleResponse::json(401, json::Object{{"error", "invalid_token"}, {"error_description", description}});
    response.headers.emplace_back("WWW-Authenticate", bearer_challenge(impl, description));
    return response;
  }
  if (request.method != "POST") return transport_error(405, nullptr, kTransportError, "Method not allowed.");
  if (!is_json_content_type(request.header("Content-Type"))) {
    return transport_error(415, nullptr, kTransportError,
                           "Unsupported Media Type: Content-Type must be application/json");
  }
  // The reply's own media type must be acceptable; the other one need not
  // be, except by older servers, which want both whatever they answer.
  const std::string accept = request.header("Accept").value_or("");
  if (state.era == McpEra::legacy) {
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
      return transport_error(406, nullptr, kTransportError,
                             "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
  } else {
    const std::string_view needed = state.format == McpReplyFormat::json ? "application/json" : "text/event-stream";
    if (accept.find(needed) == std::string::npos) {
      return transport_error(406, nullptr, kTransportError,
                             "Not Acceptable: Client must accept " + std::string(needed));
    }
  }
  const auto parsed = json::parse(request.body);
  if (!parsed) return transport_error(400, nullptr, kParseError, "Parse error: the request body is not valid JSON");
  if (!parsed->is_object()) {
    return transport_error(400, nullptr, kInvalidRequest,
                           "Bad Request: JSON-RPC batches are not supported by this endpoint");
  }
  const json::Object& message = parsed->as_object();
  const json::Value* method_value = message.find("method");
  const json::Value* id_value = message.find("id");
  if (method_value == nullptr) {
    // A response the client posts (to a server request) is accepted without an answer.
    if (id_value != nullptr && (message.contains("result") || message.contains("error"))) {
      return DoubleResponse{202, {}, {}};
    }
    return transport_error(400, nullptr, kInvalidRequest,
                           "Bad Request: the request body is not a valid JSON-RPC message");
  }
  if (!method_value->is_string()) {
    return transport_error(400, nullptr, kInvalidRequest,
                           "Bad Request: the request body is not a valid JSON-RPC message");
  }
  const std::string method(method_value->as_string());
  const json::Value* params = message.find("params");
  if (id_value == nullptr) return DoubleResponse{202, {}, {}};  // a notification
  const json::Value id = *id_value;

  EraRoute route;
  if (state.era != McpEra::legacy) {
    const auto version_header = trimmed_header(request, "MCP-Protocol-Version");
    const json::Object* meta = request_meta(params);
    const bool claims = meta != nullptr && meta->contains(kVersionKey);
    if (method == "initialize" && !claims && version_header && is_modern_version(*version_header)) {
      route.rejection = header_mismatch(
          "an initialize request (legacy handshake) was sent with a modern "
          "MCP-Protocol-Version header");
    } else {
      route = classify_modern(request, method, params);
    }
  }
  if (state.era == McpEra::modern_only && !route.modern && !route.rejection) {
    // A server of the modern era alone refuses every request without the
    // modern envelope, as the version it cannot speak.
    const auto version_header = trimmed_header(request, "MCP-Protocol-Version");
    route.rejection = Rejection{
        400, kUnsupportedVersion,
        "Unsupported protocol version: " + version_header.value_or("2025-03-26") + " (supported versions: 2026-07-28)"};
  }
  if (!route.modern && !route.rejection) route.rejection = check_legacy(request);
  if (route.rejection) {
    const Rejection& rejected = *route.rejection;
    const bool era_code = rejected.code == kHeaderMismatch || rejected.code == kUnsupportedVersion;
    if (era_code && state.rejection_status == McpRejectionStatus::in_band) {
      return reply(state.format, method, rpc_error(id, rejected.code, rejected.message));
    }
    return transport_error(rejected.status, id, rejected.code, rejected.message);
  }
  return reply(state.format, method, dispatch_request(state, request, method, id, params, route.modern));
}

}  // namespace

void install_mcp_routes(Impl& impl) {
  Impl* p = &impl;
  impl.add_route(Route{"*", std::string(kMcpPath), false, [p](const DoubleRequest& r) { return handle_mcp(*p, r); }});
  impl.add_route(Route{"GET", std::string(kResourceMetadataPath), false, [p](const DoubleRequest&) {
                         // The protected resource's metadata: where its tokens come from.
                         return DoubleResponse::json(200, json::Object{
                                                              {"resource", p->mcp_url()},
                                                              {"authorization_servers", json::Array{p->base_url()}},
                                                              {"scopes_supported", json::Array{"mcp"}},
                                                              {"bearer_methods_supported", json::Array{"header"}},
                                                              {"resource_name", "Quillmesh"},
                                                          });
                       }});
}

}  // namespace qm::testing
