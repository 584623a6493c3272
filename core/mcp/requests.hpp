// The wire layer of the MCP client: one JSON-RPC request as one HTTP POST to
// the service's MCP URL in either protocol era, answers read as JSON or as
// server-sent events, and `tools/call` answers turned into the tool's text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/oauth_session.hpp"
#include "core/base/json.hpp"
#include "core/base/version.hpp"
#include "core/http/http_client.hpp"

namespace qm::mcp {

// The protocol versions of the two eras.
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kLegacyVersion = "2025-11-25";
// The client name and version the modern metadata carries.
inline constexpr std::string_view kClientName = "quillmesh-cli";
inline constexpr std::string_view kClientVersion = kQuillmeshVersion;

// The protocol era of one request.
enum class McpEra : std::uint8_t { modern, legacy };

// What kind of failure an `McpError` is.
enum class McpFailureKind : std::uint8_t {
  protocol = 1,    // transport, HTTP status, size and format failures, a missing result
  setup = 2,       // not connected, no usable or a foreign session, an invalid protocol mode
  rpc_error = 3,   // the service answered with a JSON-RPC error object
  tool_error = 4,  // the tool's result carries a true `isError`
};

// The failure value of the MCP client.
struct McpError {
  // The credential failure, when credential resolution was the cause.
  std::optional<SessionCredentialState> credential;
  // One whole line: "error: ..." and a line feed.
  std::string message;
  // An outcome code word (core/mcp/outcome_codes.hpp).
  std::string outcome_code;
  McpFailureKind kind = McpFailureKind::protocol;
  // The HTTP status of an answer that failed for its status (401, 400, ...); 0 otherwise.
  std::uint16_t http_status = 0;
  // A tool call went out and its answer was cut: the service may have done
  // what it asked. Never set for the handshakes (`server/discover`,
  // `initialize`), which change nothing at the service.
  bool cut_after_sending = false;
  // No whole answer arrived: the request failed in transit (no connection,
  // a time limit, an answer cut off), whether or not it went out.
  bool no_answer = false;
};

template <typename T>
using McpResult = std::expected<T, McpError>;

// What `send_mcp_request` returns: the UTF-8 body and the status.
struct McpHttpReply {
  std::string body;
  std::uint16_t status = 0;
};

// While it lives, the `tools/call` requests of `tool` that the calling thread
// sends are named to the waiting line by `purpose` (what the call does, as
// "creating \"notes\""), and `on_send` runs just before each of them goes
// out: for a caller that must note, before the service can act on the call,
// that it may (a kill after the note still leaves it). The watch also keeps
// whether any of those calls went out and lost its answer. One watch per
// thread at a time; a nested one stands in for the outer one while it lives.
class ToolCallWatch {
 public:
  ToolCallWatch(std::string tool, std::string purpose, std::function<void()> on_send = {});
  ToolCallWatch(const ToolCallWatch&) = delete;
  ToolCallWatch& operator=(const ToolCallWatch&) = delete;
  ~ToolCallWatch();

  // Whether a watched call went out and its answer was cut: the service may
  // have done what it asked.
  [[nodiscard]] bool cut_after_sending() const { return m_cut; }

  // The watch of the calling thread for `tool`, if one lives.
  [[nodiscard]] static ToolCallWatch* for_tool(std::string_view tool);
  // Called by the request layer around each watched send.
  void before_send();
  void after_send(bool cut);
  [[nodiscard]] const std::string& purpose() const { return m_purpose; }

 private:
  std::string m_tool;
  std::string m_purpose;
  std::function<void()> m_on_send;
  ToolCallWatch* m_outer = nullptr;
  bool m_cut = false;
};

// An `McpError` of kind protocol (or `kind`) with the message "error: <text>\n".
[[nodiscard]] McpError mcp_error(std::string_view text, std::string_view code,
                                 McpFailureKind kind = McpFailureKind::protocol);

// The `Mcp-Name` header value of `name`: unchanged when it is trimmed, not
// already in the "=?base64?...?=" form and only tab or U+0020..U+007E;
// otherwise "=?base64?" + Base64 of its bytes + "?=".
[[nodiscard]] std::string encode_mcp_name(std::string_view name);

// POSTs `request` to `url` with the era's headers (`mcp_name` for Mcp-Name in
// the modern era) and returns the body and status; the status is not judged.
[[nodiscard]] McpResult<McpHttpReply> send_mcp_request(service::ServiceHttpClient& client, std::string_view url,
                                                       std::string_view token, std::string_view workspace,
                                                       const json::Value& request, McpEra era,
                                                       std::optional<std::string_view> mcp_name);

// `params` (an object, else an empty one) with the modern `_meta` set as its last member.
[[nodiscard]] json::Object mcp_request_meta(const json::Value& params);

// The JSON-RPC message of a body: the body as one JSON value, else the last
// "data:" line of an event stream.
[[nodiscard]] McpResult<json::Value> parse_mcp_response(std::string_view body);

// Calls the tool `tool` with `arguments` in `era` and returns its result text.
[[nodiscard]] McpResult<std::string> call_mcp_tool(service::ServiceHttpClient& client, std::string_view url,
                                                   std::string_view token, std::string_view workspace,
                                                   std::string_view tool, const json::Value& arguments, McpEra era);

// Sends the `tools/call` request of `tool` with `arguments` in `era`; the
// answer's status is not judged.
[[nodiscard]] McpResult<McpHttpReply> send_tool_call(service::ServiceHttpClient& client, std::string_view url,
                                                     std::string_view token, std::string_view workspace,
                                                     std::string_view tool, const json::Value& arguments, McpEra era);

// The result text of the `tools/call` answer `reply` to a request in `era`, or its failure.
[[nodiscard]] McpResult<std::string> read_tool_reply(const McpHttpReply& reply, std::string_view tool, McpEra era);

// Whether `reply` refuses the era its request was made in: an HTTP 400 whose
// body is a JSON-RPC error (servers answer a version they do not speak so,
// with -32000 from older servers and -32022 from newer ones), or an era
// rejection code in the body of any answer.
[[nodiscard]] bool is_era_refusal(const McpHttpReply& reply);

// The text of a `tools/call` answer body, or its JSON-RPC or tool error.
[[nodiscard]] McpResult<std::string> parse_legacy_tool_result(std::string_view body);

// JSON truth: null false, a boolean itself, a number unless zero, strings,
// arrays and objects when not empty.
[[nodiscard]] bool json_value_is_truthy(const json::Value& value);

// The JSON-RPC `error.code` of `message` when it is an integer.
[[nodiscard]] std::optional<std::int64_t> rpc_error_code(const json::Value& message);

// Whether `code` is one of the era rejections -32022, -32021 or -32020.
[[nodiscard]] bool is_era_rejection_code(std::int64_t code);

}  // namespace qm::mcp
