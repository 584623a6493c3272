// MCP requests and tool calls.
#include "core/mcp/requests.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <utility>

#include "core/mcp/outcome_codes.hpp"
#include "core/updates/update_notice.hpp"

namespace qm::mcp {
namespace {

// `encode_mcp_name` both writes these markers and looks for them, so a plain name that already has
// this shape must itself be encoded.
constexpr std::string_view kBase64Prefix = "=?base64?";
constexpr std::string_view kBase64Suffix = "?=";

// Returns a view into `text`, not a copy, so the result lives no longer than the caller's buffer.
// Text made up wholly of white space gives an empty view.
std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string base64(std::string_view bytes) {
  // The libsodium length counts the terminating NUL: 3 input bytes give 5, of which 4 are Base64
  // characters. The buffer must have room for that NUL while encoding, and the later resize drops
  // it again. Empty input gives 1 and ends as an empty string.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

// Accepts any code, not just the three rejections: `read_tool_reply` passes whatever integer the
// error carried, and an ordinary one such as -32601 becomes `client_discovery_failed`.
std::string_view era_rejection_outcome(std::int64_t code) {
  if (code == -32022 || code == -32021) return kClientNegotiationFailed;
  if (code == -32020) return kClientHeaderRejected;
  return kClientDiscoveryFailed;
}

// The error text of a JSON-RPC `error` member.
std::string error_text(const json::Value& error) {
  // A bare string is the text itself, an object gives its `message`, and anything else is shown as
  // compact JSON, so the caller always has something to print. A `message` that is not a string is
  // written as JSON too.
  if (const auto text = error.if_string()) return std::string(*text);
  if (const json::Object* object = error.if_object()) {
    const json::Value* message = object->find("message");
    if (message == nullptr) return "MCP error";
    if (const auto text = message->if_string()) return text->empty() ? "MCP error" : std::string(*text);
    return json::write_compact(*message);
  }
  return json::write_compact(error);
}

}  // namespace

namespace {
// The innermost living watch of this thread. The watches form a stack linked through `m_outer`,
// and the thread-local head keeps calls made by other threads out of it.
thread_local ToolCallWatch* t_watch = nullptr;
}  // namespace

// `m_outer` takes the old head before the body replaces it, and the destructor puts it back. This
// holds only when watches end in reverse order of creation and on the thread that made them, as
// local variables do.
ToolCallWatch::ToolCallWatch(std::string tool, std::string purpose, std::function<void()> on_send)
    : m_tool(std::move(tool)), m_purpose(std::move(purpose)), m_on_send(std::move(on_send)), m_outer(t_watch) {
  t_watch = this;
}

ToolCallWatch::~ToolCallWatch() { t_watch = m_outer; }

// Looks at the innermost watch alone. If a nested watch names another tool, the result is null
// even when an outer watch names `tool`.
ToolCallWatch* ToolCallWatch::for_tool(std::string_view tool) {
  return t_watch != nullptr && t_watch->m_tool == tool ? t_watch : nullptr;
}

void ToolCallWatch::before_send() {
  if (m_on_send) m_on_send();
}

// Sticky: one cut answer keeps the flag set, and a later call that succeeds does not clear it.
void ToolCallWatch::after_send(bool cut) { m_cut = m_cut || cut; }

McpError mcp_error(std::string_view text, std::string_view code, McpFailureKind kind) {
  return McpError{std::nullopt, fmt::format("error: {}\n", text), std::string(code), kind};
}

bool is_era_rejection_code(std::int64_t code) { return code == -32022 || code == -32021 || code == -32020; }

// A missing `error`, a missing `code` or a `code` that is not a number all give nullopt, so the
// string "-32020" is not taken for a rejection.
std::optional<std::int64_t> rpc_error_code(const json::Value& message) {
  const json::Value* error = message.find("error");
  if (error == nullptr) return std::nullopt;
  const json::Value* code = error->find("code");
  if (code == nullptr || !code->is_number()) return std::nullopt;
  return code->to_i64();
}

std::string encode_mcp_name(std::string_view name) {
  // A name in the encoded form would be decoded by the reader, so it is not plain. The two markers
  // may overlap: "=?base64?=" both starts with the prefix and ends with the suffix, and is
  // therefore encoded.
  bool plain = trim_ascii_space(name).size() == name.size() &&
               !(name.starts_with(kBase64Prefix) && name.ends_with(kBase64Suffix));
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Line breaks fail this test as well, so a tool name holding one is encoded and never trips
    // the header check in `send_mcp_request`: "a\nb" becomes "=?base64?YQpi?=".
    if (c != '\t' && (c < 0x20 || c > 0x7E)) plain = false;
  }
  // Unicode white space around the name also counts as untrimmed.
  if (plain) return std::string(name);
  return fmt::format("{}{}{}", kBase64Prefix, base64(name), kBase64Suffix);
}

json::Object mcp_request_meta(const json::Value& params) {
  json::Object out = params.is_object() ? params.as_object() : json::Object{};
  json::Object meta;
  // Other members of the caller's `_meta` are kept, while the three protocol members set below win
  // over the caller's values. A `_meta` that is not an object is dropped.
  if (const json::Value* old = out.find("_meta"); old != nullptr && old->is_object()) meta = old->as_object();
  // Erasing the old member before appending the new one is what puts `_meta` last and keeps it
  // from appearing twice.
  out.erase("_meta");
  meta.set("io.modelcontextprotocol/protocolVersion", std::string(kModernVersion));
  meta.set("io.modelcontextprotocol/clientInfo",
           json::Object{{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}});
  meta.set("io.modelcontextprotocol/clientCapabilities", json::Object{});
  out.push_back("_meta", std::move(meta));
  return out;
}

McpResult<McpHttpReply> send_mcp_request(service::ServiceHttpClient& client, std::string_view url,
                                         std::string_view token, std::string_view workspace, const json::Value& request,
                                         McpEra era, std::optional<std::string_view> mcp_name) {
  spawn_update_check_once();
  const json::Value* method_value = request.find("method");
  // A request without a string `method` goes on with an empty one. It is then no tool call, so no
  // watch applies to it.
  const std::string method =
      method_value != nullptr && method_value->is_string() ? std::string(method_value->as_string()) : "";
  service::ServiceRequest http;
  http.method = "POST";
  http.url = std::string(url);
  http.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (!workspace.empty()) http.headers.emplace_back("X-Quillmesh-Workspace", std::string(workspace));
  // These headers mark a request as modern. A legacy call leaves them out, even though
  // `send_tool_call` passes the tool name in both eras.
  if (era == McpEra::modern) {
    http.headers.emplace_back("MCP-Protocol-Version", std::string(kModernVersion));
    http.headers.emplace_back("Mcp-Method", method);
    if (mcp_name) http.headers.emplace_back("Mcp-Name", encode_mcp_name(*mcp_name));
  }
  // A header value that would break the request line is a transport failure.
  for (const auto& [name, value] : http.headers) {
    // The token, workspace, method and tool name all end up in header values. The check stands
    // ahead of `before_send`, so a request stopped here has not run the watch's `on_send`, and the
    // error's transit flags stay false.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return std::unexpected(
          mcp_error(fmt::format("MCP request transport failed for '{}'.", method), kClientRetryExhausted));
    }
  }
  http.body = json::write_compact(request);
  // Only a tool call can make the service do something; a handshake cut
  // on its way changes nothing there.
  const bool tool_call = method == "tools/call";
  ToolCallWatch* watch = tool_call && mcp_name ? ToolCallWatch::for_tool(*mcp_name) : nullptr;
  // The waiting line shows the watch's purpose if there is one, else the tool name, else the
  // JSON-RPC method.
  http.purpose = watch != nullptr ? watch->purpose() : mcp_name ? std::string(*mcp_name) : method;

  // Must come before the send: the callback notes that the service may act, and a process killed
  // during the send has to leave that note behind.
  if (watch != nullptr) watch->before_send();
  auto response = client.send(http);
  // Read right after the send, because it describes the client's last request. The watch learns of
  // the cut before the error is built, so it also holds when the caller drops the error.
  const bool cut_after_sending = tool_call && !response && client.last_cut_after_sending();
  if (watch != nullptr) watch->after_send(cut_after_sending);
  if (!response) {
    // Marks failures in which no whole answer arrived. Answers over the byte limit or not in UTF-8
    // return without it and keep both flags false.
    const auto cut = [&](McpError error) {
      error.cut_after_sending = cut_after_sending;
      error.no_answer = true;
      return std::unexpected(std::move(error));
    };
    switch (response.error()) {
      case service::ServiceHttpError::announced_over:
      case service::ServiceHttpError::body_over:
        return std::unexpected(mcp_error("MCP response exceeded the byte limit.", kClientResponseLimit));
      case service::ServiceHttpError::read_failed:
      case service::ServiceHttpError::read_timed_out:
        return cut(mcp_error("could not read MCP response", kClientMetadataInvalid));
      case service::ServiceHttpError::not_utf8:
        return std::unexpected(mcp_error("MCP response was not UTF-8.", kClientMetadataInvalid));
      default:
        return cut(mcp_error(fmt::format("MCP request transport failed for '{}'.", method), kClientRetryExhausted));
    }
  }
  // Redirects are never followed; a spelling difference of the same URL is
  // not a redirect, so both sides are compared in their normalised forms.
  const auto want = service::normalized_url(url);
  const auto got = service::normalized_url(response->effective_url);
  // A URL that cannot be normalised, on either side, also counts as a redirect. The status is not
  // looked at here; `read_tool_reply` judges a 3xx answer.
  if (!want || !got || *want != *got) {
    return std::unexpected(mcp_error("MCP endpoint returned a redirect.", kClientRedirectRejected));
  }
  return McpHttpReply{std::move(response->body), response->status};
}

McpResult<json::Value> parse_mcp_response(std::string_view body) {
  // The whole body is tried first. An event stream is not one JSON value, so it fails here and
  // falls through to the line scan.
  if (auto whole = json::parse(trim_ascii_space(body))) return std::move(*whole);
  // Later lines replace earlier ones, so a log notification sent ahead of the result is skipped.
  // Each "data:" line stands alone; lines are not joined into one value.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound includes `body.size()` so that the last piece is read with or without a final line
  // feed. `end + 1` then passes the size and ends the loop: for "a\nb" `start` goes 0, 2, 4.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii_space(line);
    if (line.size() >= 5 && line.starts_with("data:")) last = trim_ascii_space(line.substr(5));
    start = end + 1;
  }
  if (last) {
    if (auto value = json::parse(*last)) return std::move(*value);
  }
  return std::unexpected(mcp_error("could not parse MCP response", kClientDiscoveryFailed));
}

bool json_value_is_truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return false;
    case json::Type::boolean:
      return value.as_bool();
    case json::Type::number: {
      const auto number = value.to_f64();
      // A number that does not convert to a double counts as true, since it cannot be shown to be
      // zero.
      return !number || *number != 0.0;
    }
    case json::Type::string:
      return !value.as_string().empty();
    case json::Type::array:
      return !value.as_array().empty();
    case json::Type::object:
      return !value.as_object().empty();
  }
  return true;
}

McpResult<std::string> parse_legacy_tool_result(std::string_view body) {
  auto parsed = parse_mcp_response(body);
  if (!parsed) return std::unexpected(parsed.error());
  json::Value message = std::move(*parsed);
  if (message.is_array()) {
    // In a batch the first object with a `result` or `error` is the answer. If there is none, the
    // empty object leads to the "missing result" failure below.
    json::Value chosen = json::Object{};
    for (const json::Value& element : message.as_array()) {
      if (element.is_object() && (element.as_object().contains("result") || element.as_object().contains("error"))) {
        // Copied, not referenced: assigning `chosen` to `message` below releases the array that
        // the element lives in.
        chosen = element;
        break;
      }
    }
    message = std::move(chosen);
  }
  // Tested by truth and not by presence, so an answer with `"error": null` beside its `result`
  // still succeeds.
  if (const json::Value* error = message.find("error"); error != nullptr && json_value_is_truthy(*error)) {
    return std::unexpected(mcp_error(error_text(*error), kClientDiscoveryFailed, McpFailureKind::rpc_error));
  }
  const json::Value* result = message.find("result");
  if (result == nullptr || !result->is_object()) {
    return std::unexpected(mcp_error("MCP response missing result", kClientDiscoveryFailed));
  }
  std::string text;
  if (const json::Value* content = result->find("content"); content != nullptr && content->is_array()) {
    for (const json::Value& item : content->as_array()) {
      const json::Value* type = item.find("type");
      if (item.is_object() && type != nullptr && type->is_string() && type->as_string() == "text") {
        const json::Value* value = item.find("text");
        // The first item of type "text" decides, even when its `text` is not a string. Later items
        // are ignored, and without a text item the call succeeds with an empty string.
        if (value != nullptr && value->is_string()) text = value->as_string();
        break;
      }
    }
  }
  if (const json::Value* is_error = result->find("isError"); is_error != nullptr && json_value_is_truthy(*is_error)) {
    std::string_view first = trim_ascii_space(text);
    // An error message is one line, so just the first line of the tool's text is kept: "boom\r\nat
    // x" becomes "error: boom". The carriage return left by the cut is removed next.
    if (const auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    return std::unexpected(
        mcp_error(first.empty() ? "MCP tool error" : first, kClientDiscoveryFailed, McpFailureKind::tool_error));
  }
  return text;
}

McpResult<McpHttpReply> send_tool_call(service::ServiceHttpClient& client, std::string_view url, std::string_view token,
                                       std::string_view workspace, std::string_view tool, const json::Value& arguments,
                                       McpEra era) {
  json::Object params{{"name", std::string(tool)}, {"arguments", arguments}};
  // Legacy parameters stay bare; the modern era carries version, client and capabilities in every
  // request.
  if (era == McpEra::modern) params = mcp_request_meta(params);
  const json::Object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", std::move(params)}};
  // The tool name is passed in the legacy era too: it sends no header there, but it is what finds
  // the watch and names the request.
  return send_mcp_request(client, url, token, workspace, request, era, tool);
}

bool is_era_refusal(const McpHttpReply& reply) {
  const auto message = parse_mcp_response(reply.body);
  if (!message || !message->is_object()) return false;
  const json::Value* error = message->find("error");
  if (error == nullptr || !error->is_object()) return false;
  const auto code = rpc_error_code(*message);
  // With HTTP 400 any integer error code is a refusal; with other statuses just the three
  // rejection codes are. So -32600 refuses the era under 400 but is an ordinary error under 200.
  if (reply.status == 400) return code.has_value();
  return code && is_era_rejection_code(*code);
}

McpResult<std::string> read_tool_reply(const McpHttpReply& reply, std::string_view tool, McpEra era) {
  if (reply.status != 200) {
    // Servers reject an era they no longer speak with HTTP 400 and the
    // JSON-RPC error in the body; that is the same answer as the in-band
    // rejection, so the caller can drop a cached era and rediscover.
    if (era == McpEra::modern && reply.status == 400) {
      if (auto message = parse_mcp_response(reply.body)) {
        // Narrower than `is_era_refusal`: a 400 with -32000 does not match and ends in the general
        // "failed (HTTP 400)" message below.
        if (const auto code = rpc_error_code(*message); code && is_era_rejection_code(*code)) {
          const json::Value* error = message->find("error");
          McpError failure = mcp_error(error_text(*error), era_rejection_outcome(*code), McpFailureKind::rpc_error);
          failure.http_status = reply.status;
          return std::unexpected(std::move(failure));
        }
      }
    }
    std::string_view code = kClientDiscoveryFailed;
    if (reply.status == 401 || reply.status == 403) code = kClientAuthenticationFailed;
    if (reply.status >= 300 && reply.status <= 399) code = kClientRedirectRejected;
    McpError failure = mcp_error(fmt::format("MCP call '{}' failed (HTTP {}).", tool, reply.status), code);
    failure.http_status = reply.status;
    return std::unexpected(std::move(failure));
  }
  if (era == McpEra::legacy) return parse_legacy_tool_result(reply.body);

  auto message = parse_mcp_response(reply.body);
  if (!message) {
    McpError error = message.error();
    // `parse_mcp_response` reports a discovery failure; for a modern tool answer an unreadable
    // body is a metadata failure, so the code is replaced and the message kept.
    error.outcome_code = std::string(kClientMetadataInvalid);
    return std::unexpected(std::move(error));
  }
  std::string_view failure_code = kClientDiscoveryFailed;
  // Worked out up front because `parse_legacy_tool_result` gives its failures one fixed outcome
  // code. An in-band -32020 thus keeps its text and kind but leaves as `client_header_rejected`.
  if (const auto code = rpc_error_code(*message)) failure_code = era_rejection_outcome(*code);
  auto text = parse_legacy_tool_result(reply.body);
  if (!text) {
    McpError error = text.error();
    error.outcome_code = std::string(failure_code);
    return std::unexpected(std::move(error));
  }
  // Stricter than the text parser, which also accepts a batch: a modern answer must be a single
  // object, so an array fails here even after its text was read.
  const json::Value* result = message->is_object() ? message->find("result") : nullptr;
  if (result == nullptr || !result->is_object()) {
    return std::unexpected(mcp_error("modern MCP tool response missing result", kClientMetadataInvalid));
  }
  const json::Value* content = result->find("content");
  const json::Value* structured = result->find("structuredContent");
  // Either form of result is enough. With `structuredContent` alone the call succeeds and the
  // returned text is empty.
  if (!(content != nullptr && content->is_array()) && !(structured != nullptr && structured->is_object())) {
    return std::unexpected(mcp_error("modern MCP tool response result is invalid", kClientMetadataInvalid));
  }
  return text;
}

McpResult<std::string> call_mcp_tool(service::ServiceHttpClient& client, std::string_view url, std::string_view token,
                                     std::string_view workspace, std::string_view tool, const json::Value& arguments,
                                     McpEra era) {
  auto reply = send_tool_call(client, url, token, workspace, tool, arguments, era);
  if (!reply) return std::unexpected(reply.error());
  return read_tool_reply(*reply, tool, era);
}

}  // namespace qm::mcp
