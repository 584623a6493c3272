// Internal: the shared state of one service double, its route table and the
// pieces that install the built-in routes. Free of Boost so that the protocol
// modules compile quickly; the network code lives in server.cpp and
// wake_socket.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redaction/redaction.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

// The token prefixes that the redaction rules know. The double issues every
// secret with one of them, so that a leak in a log or an output is caught.
inline const std::string kAccessTokenPrefix = std::string(kServiceTokenPrefixes[0]) + "_";
inline const std::string kRefreshTokenPrefix = std::string(kServiceTokenPrefixes[1]) + "_";
inline const std::string kHarnessGrantPrefix = std::string(kServiceTokenPrefixes[2]) + "_";
inline const std::string kServiceTokenPrefix = std::string(kTokenPrefix) + "_";

// `prefix` followed by `bytes` random bytes in base64url without padding.
[[nodiscard]] std::string random_token(std::string_view prefix, std::size_t bytes = 24);

// application/x-www-form-urlencoded: decoding a query or body, and encoding one value.
[[nodiscard]] std::map<std::string, std::string> decode_form(std::string_view text);
[[nodiscard]] std::string form_encode(std::string_view value);

// The current UTC time plus `offset`, as YYYY-MM-DDTHH:MM:SSZ.
[[nodiscard]] std::string utc_text(std::chrono::seconds offset);

class HttpServer;
class WakeHub;

struct OAuthClient {
  std::string client_id;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> grant_types;             // as registered, or the default
  std::string token_endpoint_auth_method = "none";  // "none", "client_secret_basic" or "client_secret_post"
  std::string client_secret;                        // confidential clients only
};

struct PendingCode {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string resource;
  std::chrono::steady_clock::time_point expires;
  bool used = false;
  std::string family_id;  // the grant issued from the code, once it was exchanged
};

enum class TokenKind : std::uint8_t { access, refresh, harness };

struct TokenRecord {
  TokenKind kind = TokenKind::access;
  std::string family_id;
  std::string client_id;
  std::string harness;   // harness grants only
  std::string grant_id;  // harness grants only
  std::chrono::system_clock::time_point expires_at;
  bool revoked = false;
  bool rotated = false;  // refresh tokens only: replaced by a newer one, so presenting it again is a replay
};

struct OAuthState {
  std::map<std::string, OAuthClient> clients;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, TokenRecord> tokens;
  AuthorizeMode authorize_mode = AuthorizeMode::approve;
  std::optional<std::string> authorize_issuer;  // none: the issuer itself
  std::chrono::seconds access_lifetime{3600};
  std::chrono::seconds refresh_lifetime{30 * 24 * 3600};
  std::chrono::seconds harness_lifetime{90 * 24 * 3600};
  bool rotate_refresh = true;
  // A revoked access token is refused as "invalid_token" instead of
  // "token_revoked", as by a service that forgets its revocations.
  bool forgets_revocations = false;
  std::size_t tokens_issued = 0;
};

struct McpTool {
  std::string name;
  std::string description;
  ToolHandler handler;
};

struct McpState {
  McpEra era = McpEra::modern;
  McpReplyFormat format = McpReplyFormat::json;
  McpRejectionStatus rejection_status = McpRejectionStatus::http_400;
  std::optional<std::uint64_t> discovery_ttl_ms = 600000;
  std::vector<McpTool> tools;
};

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  RouteHandler handler;
};

struct FaultEntry {
  std::string method;
  std::string path;
  Fault fault;
};

// What the server does with one request: the fault to apply (if any) and the
// handler that answers it (none: 404).
struct Dispatch {
  std::optional<Fault> fault;
  RouteHandler handler;
};

struct ServiceDouble::Impl {
  Impl();
  ~Impl();

  ServiceDouble::Options options;
  // Set by the HTTP server once it is bound and before any of its threads
  // start, so the connection threads read it without a lock.
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;  // signalled on stop and when wake clients come and go
  bool stopping = false;
  // Every request is read and never answered, as by a service that hangs.
  bool hung = false;
  // A front that answers every HEAD request at once, with 200 and no body,
  // while everything behind it hangs.
  bool head_only_front = false;

  std::vector<Route> routes;
  std::vector<FaultEntry> faults;
  std::vector<DoubleRequest> log;
  OAuthState oauth;
  McpState mcp;

  std::unique_ptr<WakeHub> wake;
  std::unique_ptr<HttpServer> server;

  [[nodiscard]] std::string base_url() const;
  // `base_url()` followed by "/mcp": the one protected resource.
  [[nodiscard]] std::string mcp_url() const;
  void add_route(Route route);
  // Logs the request and looks up its route and fault; consumes one use of a counted fault.
  [[nodiscard]] Dispatch dispatch(const DoubleRequest& request);
  // Waits for `delay` or until the double stops; false when it stopped.
  bool wait(std::chrono::milliseconds delay);
  // Waits until the double stops.
  void wait_for_stop();

  // The token record of a valid, unexpired, unrevoked access token or harness grant.
  [[nodiscard]] std::optional<TokenRecord> bearer_record(std::string_view token) const;
  // Whether `token` is an access token or harness grant the double revoked
  // and still names so ("token_revoked") when it is refused.
  [[nodiscard]] bool refuses_as_revoked(std::string_view token) const;
  // Issues an access and a refresh token in `family_id` (a new family when empty). Locked by the caller.
  IssuedSession issue_tokens_locked(const std::string& client_id, std::string family_id);
  // Revokes every token of `family_id`: access, refresh and harness. Locked by the caller.
  void revoke_family_locked(std::string_view family_id);
};

// The built-in routes of each protocol.
void install_oauth_routes(ServiceDouble::Impl& impl);
void install_session_api_routes(ServiceDouble::Impl& impl);
void install_mcp_routes(ServiceDouble::Impl& impl);

// The path of the MCP endpoint and of its protected-resource metadata.
inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource/mcp";

// A `WWW-Authenticate` challenge for a refused bearer, pointing at the
// protected-resource metadata as resource servers do.
[[nodiscard]] std::string bearer_challenge(const ServiceDouble::Impl& impl, std::string_view description);

// The path of the wake-signal WebSocket.
inline constexpr std::string_view kWakeSocketPath = "/tray/updates/socket";

// The loopback HTTP server (server.cpp).
class HttpServer {
 public:
  virtual ~HttpServer() = default;
  [[nodiscard]] virtual std::uint16_t port() const = 0;
  // Closes the listener and every connection, and joins their threads.
  virtual void stop() = 0;
};
// Binds 127.0.0.1:`port`, sets `impl.port` and only then starts serving.
[[nodiscard]] std::expected<std::unique_ptr<HttpServer>, std::string> start_http_server(ServiceDouble::Impl& impl,
                                                                                        std::uint16_t port);

// The connected wake-signal clients (wake_socket.cpp).
class WakeHub {
 public:
  virtual ~WakeHub() = default;
  [[nodiscard]] virtual std::size_t connections() const = 0;
  virtual void push(std::string payload, bool text) = 0;
  virtual void ping() = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
  [[nodiscard]] virtual std::vector<WakeMessage> messages() const = 0;
  virtual void stop() = 0;
};
// `on_change` runs (on the hub's thread) whenever a client connects or leaves.
[[nodiscard]] std::unique_ptr<WakeHub> make_wake_hub(std::function<void()> on_change);

}  // namespace qm::testing
