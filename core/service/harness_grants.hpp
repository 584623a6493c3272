// The service's grant API on behalf of the signed-in session: child grants
// for the coding tools ("harnesses"), grant-family revocation, and the
// harness-grant fields of the OAuth session file.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qm::service {

// What failed in a grant API call.
enum class SessionApiErrorKind : std::uint8_t { Api, Transport, Unauthorized, NotFound };

struct SessionApiError {
  SessionApiErrorKind kind = SessionApiErrorKind::Transport;
  std::string code;     // Api and Unauthorized
  std::string message;  // Api
  // The HTTP status of the answer; 0 when nothing was answered.
  std::uint16_t http_status = 0;
  // Transport: the request went out and its answer was cut, so the service
  // may have done what it asked.
  bool cut_after_sending = false;
  friend bool operator==(const SessionApiError&, const SessionApiError&) = default;
};

// An answer of the grant API; `body` is empty when it could not be read.
struct SessionApiResponse {
  std::uint16_t status = 0;
  std::optional<std::string> body;
};

// The success reply of grant creation, values as received.
struct ChildResponse {
  std::string parentGrantId;
  std::string grantId;
  std::string harness;
  std::string accessToken;
  std::string expiresAt;
};

// What is stored per harness; never the token itself.
struct ChildRecord {
  std::string grant_id;
  std::string expires_at;
  std::string token_fingerprint;
  friend bool operator==(const ChildRecord&, const ChildRecord&) = default;
};

// The family id and the grants of a session file, ordered by harness name.
struct HarnessGrantSet {
  std::string family_id;
  std::map<std::string, ChildRecord> grants;
};

// One of claude, codex, grok, hermes, opencode, openclaw (case-sensitive).
[[nodiscard]] bool is_known_harness(std::string_view name);

// 1 to 128 ASCII letters, digits, "_" or "-".
[[nodiscard]] bool is_valid_family_id(std::string_view id);

// Sends `method` `path` (with `body` as compact JSON) to the origin of
// `mcp_url` with the bearer; every status comes back as a response.
[[nodiscard]] std::expected<SessionApiResponse, SessionApiError> perform_session_api_request(
    std::string_view mcp_url, std::string_view bearer, std::string_view method, std::string_view path,
    const std::optional<json::Value>& body, std::uint32_t timeout_seconds);

// The error of a reply that is not 2xx, from its error envelope or its status.
[[nodiscard]] SessionApiError read_session_api_error(const SessionApiResponse& response);

// POST /api/session/harness-grants for `harness` (60 s).
[[nodiscard]] std::expected<ChildResponse, SessionApiError> create_harness_grant(std::string_view mcp_url,
                                                                                 std::string_view access_token,
                                                                                 std::string_view harness);

// DELETE /api/session/grant-families/<id, or "current">.
[[nodiscard]] std::expected<void, SessionApiError> revoke_grant_family(std::string_view mcp_url,
                                                                       std::string_view bearer,
                                                                       std::optional<std::string_view> family_id,
                                                                       std::uint32_t timeout_seconds);

// Whether the failed revocation `error` still means the family is gone: the
// service answers the family's own URL with HTTP 404 in its error envelope
// (whatever its code: "not_found", "grant_family_not_found", ...; a 404
// without the envelope is a service without the route) or refuses the bearer
// as revoked ("token_revoked").
[[nodiscard]] bool grant_family_gone(const SessionApiError& error);

// The local record of a created grant: the token's fingerprint is the first
// 16 hex digits of its SHA-256.
[[nodiscard]] ChildRecord fingerprint_harness_grant(const ChildResponse& child);

// Adds the bearers of `children`, as the service issued them, to the record
// of the bearers Quillmesh issued; called before any of them goes into a
// tool's file, which must not happen when this fails.
[[nodiscard]] IoResult<void> record_issued_grants(std::span<const ChildResponse> children);

// The grant set of the session file at `path`; nothing when unreadable or malformed.
[[nodiscard]] std::optional<HarnessGrantSet> read_harness_grants(const std::string& path);

// Stores `family_id` and `grants` into the existing session file at `path`.
[[nodiscard]] IoResult<void> write_harness_grants(const std::string& path, std::string_view family_id,
                                                  const std::map<std::string, ChildRecord>& grants);

}  // namespace qm::service
