// Requests to the service's HTTP API (paths under /api/) at the origin of the
// connection manifest, authenticated with the session bearer, and the
// per-workspace state directory of the active environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::service {

// An answer of the API, whatever its status.
struct ApiResponse {
  std::uint16_t status = 0;
  // The first ETag value when every byte is visible ASCII or a tab.
  std::optional<std::string> etag;
  std::string body;
};

// Why no answer came back.
enum class ApiRequestError : std::uint8_t {
  TimedOut,  // the request or its body exceeded the timeout
  Failed,    // no server origin, no client, connection, TLS, protocol or body failures
};

// GETs `path` (beginning with "/", appended to the manifest's server origin)
// with the bearer, the manifest's workspace and `if_none_match`.
[[nodiscard]] std::expected<ApiResponse, ApiRequestError> send_api_request(
    std::string_view path, std::string_view bearer, std::chrono::milliseconds timeout,
    std::optional<std::string_view> if_none_match);

// `send_api_request` with the bearer of credential resolution: after a 401
// the session is refreshed once (not when `refresh_forbidden`) and the
// request made once more with the new bearer, which then replaces `bearer`.
[[nodiscard]] std::expected<ApiResponse, ApiRequestError> send_session_api_request(
    std::string_view path, std::string& bearer, std::chrono::milliseconds timeout,
    std::optional<std::string_view> if_none_match, bool refresh_forbidden);

// The per-workspace state directory of the active environment, based on the
// state directory or ".".
[[nodiscard]] std::string current_workspace_state_dir();

}  // namespace qm::service
