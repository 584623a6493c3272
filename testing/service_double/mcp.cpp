// The MCP endpoint of the service double: JSON-RPC 2.0 over HTTP POST at
// "/mcp", in the modern era (server/discover, request _meta and the routing
// headers, which are checked) and the legacy era (initialize and plain
// requests), answered as JSON or as server-sent events.
#include <sodium.h>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

using Impl = ServiceDouble::Impl;

constexpr std::string_view kModernVersion = "2026-07-28";
constexpr std::string_view kLegacyVersion = "2025-11-25";
constexpr std::array<std::string_view, 4> kKnownVersions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"};

// JSON-RPC error codes of the modern era's negotiation.
constexpr int kHeaderRejected = -32020;
constexpr int kUnsupportedVersion = -32021;
constexpr int kMissingMeta = -32022;

json::Object rpc_error(const json::Value& id, int code, std::string_view message) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::Object{{"code", code}, {"message", message}}}};
}

json::Object rpc_result(const json::Value& id, json::Value result) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

DoubleResponse reply(McpReplyFormat format, int status, const json::Object& message) {
  if (format == McpReplyFormat::json) return DoubleResponse::json(status, message);
  return DoubleResponse::text(status, "event: message\ndata: " + json::write_compact(message) + "\n\n",
                              "text/event-stream");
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

// Checks the modern routing headers and `_meta` of one request; the error message when they do not fit.
std::optional<std::pair<int, std::string>> check_modern(const DoubleRequest& request, const std::string& method,
                                                        const json::Value* params) {
  const auto version = request.header("MCP-Protocol-Version");
  if (!version) return std::nullopt;
  if (std::find(kKnownVersions.begin(), kKnownVersions.end(), *version) == kKnownVersions.end()) {
    return std::pair{kUnsupportedVersion, "Unsupported MCP-Protocol-Version: " + *version};
  }
  if (*version != kModernVersion) return std::nullopt;
  if (request.header("Mcp-Method").value_or("") != method) {
    return std::pair{kHeaderRejected, std::string("The Mcp-Method header does not match the request method.")};
  }
  if (method == "tools/call") {
    const json::Value* name = params != nullptr ? params->find("name") : nullptr;
    const auto header = request.header("Mcp-Name");
    const auto decoded = header ? decode_mcp_name(*header) : std::nullopt;
    if (name == nullptr || !name->is_string() || !decoded || *decoded != name->as_string()) {
      return std::pair{kHeaderRejected, std::string("The Mcp-Name header does not match the tool name.")};
    }
  }
  const json::Value* meta = params != nullptr ? params->find("_meta") : nullptr;
  const json::Value* meta_version = meta != nullptr ? meta->find("io.modelcontextprotocol/protocolVersion") : nullptr;
  if (meta_version == nullptr || !meta_version->is_string() || meta_version->as_string() != kModernVersion) {
    return std::pair{kMissingMeta, std::string("The request _meta does not name the protocol version.")};
  }
  return std::nullopt;
}

json::Object server_info() { return json::Object{{"name", "quillmesh-service-double"}, {"version", "1.0.0"}}; }

DoubleResponse handle_mcp(Impl& impl, const DoubleRequest& request) {
  McpState state;
  {
    std::lock_guard lock(impl.mutex);
    state.era = impl.mcp.era;
    state.format = impl.mcp.format;
    state.discovery_ttl_ms = impl.mcp.discovery_ttl_ms;
    state.tools = impl.mcp.tools;
  }
  const auto token = request.bearer();
  if (!token || !impl.bearer_record(*token)) {
    DoubleResponse response = DoubleResponse::json(401, json::Object{{"error", "invalid_token"}});
    response.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return response;
  }
  const std::string accept = request.header("Accept").value_or("");
  if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
    return DoubleResponse::json(
        406, rpc_error(nullptr, -32600, "The client must accept application/json and text/event-stream."));
  }
  const auto parsed = json::parse(request.body);
  if (!parsed) return DoubleResponse::json(400, rpc_error(nullptr, -32700, "Parse error"));
  if (!parsed->is_object()) return DoubleResponse::json(400, rpc_error(nullptr, -32600, "Invalid request"));
  const json::Object& message = parsed->as_object();
  const json::Value* method_value = message.find("method");
  if (method_value == nullptr || !method_value->is_string()) {
    return DoubleResponse::json(400, rpc_error(nullptr, -32600, "Invalid request"));
  }
  const std::string method = method_value->as_string();
  const json::Value* id_value = message.find("id");
  const json::Value* params = message.find("params");
  if (id_value == nullptr) return DoubleResponse{202, {}, {}};  // a notification
  const json::Value id = *id_value;

  if (state.era == McpEra::modern) {
    if (const auto rejected = check_modern(request, method, params)) {
      return reply(state.format, 200, rpc_error(id, rejected->first, rejected->second));
    }
  }

  if (method == "server/discover") {
    if (state.era == McpEra::legacy) return DoubleResponse::json(400, rpc_error(id, -32601, "Method not found"));
    json::Object result{
        {"resultType", "complete"},
        {"supportedVersions", json::Array{kModernVersion, kLegacyVersion}},
        {"capabilities", json::Object{{"tools", json::Object{}}}},
    };
    if (state.discovery_ttl_ms) result.push_back("ttlMs", static_cast<unsigned long long>(*state.discovery_ttl_ms));
    result.push_back("cacheScope", "private");
    result.push_back("_meta", json::Object{{"io.modelcontextprotocol/serverInfo", server_info()}});
    return reply(state.format, 200, rpc_result(id, std::move(result)));
  }
  if (method == "initialize") {
    std::string version(kLegacyVersion);
    const json::Value* asked = params != nullptr ? params->find("protocolVersion") : nullptr;
    if (asked != nullptr && asked->is_string() &&
        std::find(kKnownVersions.begin(), kKnownVersions.end(), asked->as_string()) != kKnownVersions.end()) {
      version = asked->as_string();
    }
    return reply(
        state.format, 200,
        rpc_result(id, json::Object{{"protocolVersion", version},
                                    {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
                                    {"serverInfo", server_info()}}));
  }
  if (method == "ping") return reply(state.format, 200, rpc_result(id, json::Object{}));
  if (method == "tools/list") {
    json::Array tools;
    for (const auto& tool : state.tools) {
      tools.emplace_back(json::Object{
          {"name", tool.name}, {"description", tool.description}, {"inputSchema", json::Object{{"type", "object"}}}});
    }
    return reply(state.format, 200, rpc_result(id, json::Object{{"tools", std::move(tools)}}));
  }
  if (method == "tools/call") {
    const json::Value* name = params != nullptr ? params->find("name") : nullptr;
    if (name == nullptr || !name->is_string()) {
      return reply(state.format, 200, rpc_error(id, -32602, "tools/call needs a tool name"));
    }
    const auto tool = std::find_if(state.tools.begin(), state.tools.end(),
                                   [&](const McpTool& t) { return t.name == name->as_string(); });
    if (tool == state.tools.end()) {
      return reply(state.format, 200, rpc_error(id, -32602, "Unknown tool: " + name->as_string()));
    }
    const json::Value* arguments = params->find("arguments");
    const json::Value empty = json::Object{};
    ToolResult result = tool->handler(arguments != nullptr ? *arguments : empty, request);
    return reply(state.format, 200, rpc_result(id, std::move(result.result)));
  }
  return reply(state.format, 200, rpc_error(id, -32601, "Method not found"));
}

}  // namespace

void install_mcp_routes(Impl& impl) {
  Impl* p = &impl;
  impl.add_route(Route{"POST", "/mcp", false, [p](const DoubleRequest& r) { return handle_mcp(*p, r); }});
}

}  // namespace qm::testing
