// The refresh of an expired access token at the authorization server's token
// endpoint, under the session lock, re-reading the session first so that a
// token another process has just refreshed is used instead of refreshing
// twice; and the private write of every file that holds credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/auth/oauth_session.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qm {

// The answer of a refresh: the access token, or why there is none.
using RefreshOutcome = std::expected<std::string, SessionCredentialState>;

// The lifetime in seconds that a token response's `expires_in` gives, or
// nothing when the value is not acceptable.
[[nodiscard]] std::optional<std::int64_t> token_expires_in(const json::Object& response);

// Refreshes the session at `path` unless another process already did. The
// lock root is the process-wide root, else the session's directory; the
// request gets 20 s, or what is left until `deadline`. With `refused_token`
// (an access token the service answered 401 for) the session is refreshed
// even though its expiry lies ahead, unless it already holds another token.
[[nodiscard]] RefreshOutcome refresh_oauth_session(
    const std::string& path, bool refresh_forbidden,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    std::optional<std::string_view> refused_token = std::nullopt);

// Writes `object` with its top-level members sorted by name, as pretty JSON
// and a line feed, with mode 0600 (a created directory 0700), through a synced
// temporary sibling and a rename. A failure keeps the old file.
[[nodiscard]] IoResult<void> write_private_json_file(const std::string& path, const json::Object& object);

}  // namespace qm
