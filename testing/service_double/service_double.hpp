// The Quillmesh service on loopback: an HTTP/1.1 server on 127.0.0.1 that
// speaks the service's protocols (OAuth issuer, MCP endpoint, session API,
// wake-signal WebSocket, release feeds) for end-to-end tests and the demo.
// A test starts it in-process on an ephemeral port, scripts its answers,
// injects faults per route and reads back what the client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace qm::testing {

// One request as the double received it.
struct DoubleRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // the target up to "?"
  std::string query;                                         // the target after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header named `name` (ASCII case-insensitive), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The query decoded as application/x-www-form-urlencoded; the last value of a name wins.
  [[nodiscard]] std::map<std::string, std::string> query_params() const;
  // The body decoded as application/x-www-form-urlencoded; the last value of a name wins.
  [[nodiscard]] std::map<std::string, std::string> form_params() const;
  // The token of an "Authorization: Bearer <token>" header, or nothing.
  [[nodiscard]] std::optional<std::string> bearer() const;
};

// One answer of a route handler.
struct DoubleResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Never answers: the connection is held open until the client leaves or the double stops.
  bool hold = false;
  // Sent with chunked transfer encoding instead of a Content-Length.
  bool chunked = false;

  // `body` written compactly as application/json.
  [[nodiscard]] static DoubleResponse json(int status, const json::Value& body);
  [[nodiscard]] static DoubleResponse text(int status, std::string body,
                                           std::string content_type = "text/plain; charset=utf-8");
  // A redirect to `location` with an empty body.
  [[nodiscard]] static DoubleResponse redirect(std::string location, int status = 302);
  // The service's API error envelope {"error":{"code":..,"message":..}}.
  [[nodiscard]] static DoubleResponse api_error(int status, std::string_view code, std::string_view message);
  // A response that is never sent.
  [[nodiscard]] static DoubleResponse held();
};

using RouteHandler = std::function<DoubleResponse(const DoubleRequest&)>;

// A fault injected into the answers of one route. The parts combine: the
// delay comes first, then either the closed connection, the replaced status
// or the cut-off body.
struct Fault {
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool close_connection = false;       // then close the connection without any answer
  std::optional<int> status;           // answer with this status and `body` instead of the route
  std::string body = R"({"error":"server_error","error_description":"injected fault"})";
  std::string content_type = "application/json";
  std::optional<std::size_t> cut_body_after;  // announce the whole body, send this many bytes, close
  int times = -1;                             // requests it applies to; -1 for all of them
  // The route answers as usual, and its answer is then held this long: a
  // service that did what was asked and answers late.
  std::chrono::milliseconds answer_delay{0};
  // When not empty, the fault applies only to requests whose body holds
  // this text (one tool call, one harness).
  std::string body_contains;
};

// How `/authorize` answers a browser.
enum class AuthorizeMode : std::uint8_t {
  approve,       // redirect to the client's redirect URI with `code`, `state` and `iss`
  deny,          // redirect with `error=access_denied`
  never_answer,  // hold the request open
};

// Which protocol era the MCP endpoint speaks.
enum class McpEra : std::uint8_t {
  modern,       // answers `server/discover` and checks the modern routing headers; legacy requests work too
  legacy,       // refuses a modern MCP-Protocol-Version (HTTP 400, JSON-RPC -32000), so `server/discover`
                // fails, and wants both media types in Accept (HTTP 406 otherwise)
  modern_only,  // the modern era alone: a request without the modern envelope gets HTTP 400, JSON-RPC -32022
};

// How the MCP endpoint frames its answers: chunked JSON, or an event stream
// whose result follows a log notification.
enum class McpReplyFormat : std::uint8_t { json, event_stream };

// How the modern era answers a request it rejects for its era: the routing
// headers (-32020) or the protocol version (-32022) do not fit.
enum class McpRejectionStatus : std::uint8_t {
  http_400,  // HTTP 400 with the JSON-RPC error as the body, as current servers answer
  in_band,   // HTTP 200 with the JSON-RPC error in the usual reply format
};

// What a tool handler returns: the JSON-RPC `result` object of `tools/call`.
struct ToolResult {
  json::Value result;
  // A result with one text content item.
  [[nodiscard]] static ToolResult text(std::string text);
  // A result with one text content item and `isError` true.
  [[nodiscard]] static ToolResult error(std::string text);
};

using ToolHandler = std::function<ToolResult(const json::Value& arguments, const DoubleRequest& request)>;

// One grant the double issued: a session's access and refresh token and its grant family.
struct IssuedSession {
  std::string client_id;
  std::string access_token;
  std::string refresh_token;
  std::string family_id;
  std::int64_t expires_in = 0;
};

// A message a wake-signal client sent to the double.
struct WakeMessage {
  bool text = true;
  std::string payload;
};

class ServiceDouble {
 public:
  struct Options {
    std::uint16_t port = 0;      // 0: an ephemeral port chosen by the kernel
    bool log_to_stderr = false;  // one line per request on standard error
  };

  // Binds 127.0.0.1 and starts serving; the error is a whole sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<ServiceDouble>, std::string> start(Options options);
  [[nodiscard]] static std::expected<std::unique_ptr<ServiceDouble>, std::string> start();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;
  // Stops serving: closes every connection and joins every thread.
  ~ServiceDouble();

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>", which is also the OAuth issuer; its metadata is
  // at "/.well-known/oauth-authorization-server".
  [[nodiscard]] std::string base_url() const;
  // `base_url()` followed by "/mcp", the protected resource (`resource`); its
  // metadata is at "/.well-known/oauth-protected-resource/mcp".
  [[nodiscard]] std::string mcp_url() const;
  // "ws://127.0.0.1:<port>/tray/updates/socket".
  [[nodiscard]] std::string wake_socket_url() const;

  // Routes. A route of the test replaces a built-in one with the same method and
  // path. `method` "*" matches any method. Prefix routes match every path that
  // begins with `prefix`; the longest prefix wins, exact routes win over prefixes.
  void route(std::string method, std::string path, RouteHandler handler);
  void route_prefix(std::string method, std::string prefix, RouteHandler handler);
  // A route whose handler runs only for a valid access token or harness grant
  // (401 with the API error envelope otherwise).
  void api_route(std::string method, std::string path, RouteHandler handler);
  // Injects `fault` into the answers of `method` (or "*") and `path` (exact).
  void set_fault(std::string method, std::string path, Fault fault);
  void clear_faults();
  // While `hung`, every connection is accepted and every request read and
  // held unanswered, whatever its route, as a service that hangs does.
  void set_hung(bool hung);
  // While `head_only`, the double is a front that answers every HEAD
  // request (its root's included) at once with 200, while every other
  // request is read and held unanswered, as behind a proxy whose API hangs.
  // A slow root is a fault on HEAD "/" with a `delay`.
  void set_head_only_front(bool head_only);

  // The request log, oldest first.
  [[nodiscard]] std::vector<DoubleRequest> requests() const;
  // The logged requests whose method (or "*") and path match.
  [[nodiscard]] std::vector<DoubleRequest> requests_to(std::string_view method, std::string_view path) const;
  [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const;
  void clear_log();

  // OAuth issuer.
  void set_authorize_mode(AuthorizeMode mode);
  // The `iss` the authorization response carries: the issuer by default, none
  // with an empty text, or any other text for a mismatch.
  void set_authorize_issuer(std::optional<std::string> issuer);
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  // Whether a refresh issues a new refresh token. With rotation, presenting a
  // replaced refresh token again revokes the whole grant, as a replay.
  void set_refresh_rotation(bool rotate);
  // Issues a grant without the browser flow, for tests that start signed in;
  // its client is a public one that may refresh.
  [[nodiscard]] IssuedSession issue_session();
  // Makes every access token issued so far expired (refresh tokens stay valid).
  void expire_access_tokens();
  // Revokes a whole grant family: its access, refresh and harness tokens.
  void revoke_family(std::string_view family_id);
  // Whether the session API refuses a revoked access token or harness grant
  // as "invalid_token", as a service that forgets its revocations does,
  // instead of "token_revoked" (the default, as the service answers).
  void set_forgets_revocations(bool forgets);
  // Whether `token` is a valid, unexpired access token or harness grant.
  [[nodiscard]] bool is_valid_bearer(std::string_view token) const;
  // The tokens of every harness grant that is neither revoked nor expired.
  [[nodiscard]] std::vector<std::string> live_harness_grants() const;
  // The number of token-endpoint answers that issued tokens.
  [[nodiscard]] std::size_t tokens_issued() const;

  // MCP endpoint.
  void set_mcp_era(McpEra era);
  void set_mcp_reply_format(McpReplyFormat format);
  // The status of era rejections; HTTP 400 by default.
  void set_mcp_rejection_status(McpRejectionStatus status);
  // The `ttlMs` that `server/discover` advertises; nothing leaves it out.
  void set_discovery_ttl_ms(std::optional<std::uint64_t> ttl_ms);
  void add_tool(std::string name, ToolHandler handler, std::string description = {});

  // Wake-signal WebSocket.
  [[nodiscard]] std::size_t wake_connections() const;
  // Waits until at least `n` clients are connected; false when `deadline` passed first.
  bool wait_for_wake_connections(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Sends a text (or binary) message to every connected client.
  void push_wake_text(std::string text);
  void push_wake_binary(std::string bytes);
  // Sends a WebSocket ping frame to every connected client.
  void push_wake_ping();
  // Sends a close frame with `code` and `reason` to every connected client.
  void close_wake_connections(std::uint16_t code = 1000, std::string reason = {});
  // Drops every connection at the TCP level, without a close frame.
  void drop_wake_connections();
  // The messages clients sent, oldest first (heartbeats included).
  [[nodiscard]] std::vector<WakeMessage> wake_messages() const;

  // Static files (release feeds and their assets), served by GET at
  // `prefix` + "/" + relative path.
  void publish_files(std::string_view prefix, const std::map<std::string, std::string>& files);

  struct Impl;

 private:
  explicit ServiceDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qm::testing
