// Browser sign-in for one MCP URL: dynamic client registration, the OAuth
// authorization code grant with PKCE S256 and the MCP URL as the resource,
// the browser sent to the authorization page, the loopback callback and the
// code exchange. The result is a new session object; nothing is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"

namespace qm {

// Where the flow writes the lines the user must see while it waits (the
// authorization URL and the line saying it waits for the browser); standard
// error when empty.
using SignInNotice = std::function<void(std::string_view line)>;

// Settings of one run; the defaults are those of the command.
struct BrowserOAuthOptions {
  // The wait for the browser's callback ends this long after it starts.
  std::chrono::milliseconds callback_time_limit = std::chrono::seconds(240);
  SignInNotice notice;
};

// `bytes` random bytes from the operating system, base64url without padding;
// or "the operating system could not generate OAuth random data".
[[nodiscard]] std::expected<std::string, std::string> oauth_random_token(std::size_t bytes);

// The S256 challenge of `verifier`: base64url without padding of its SHA-256.
[[nodiscard]] std::string pkce_code_challenge(std::string_view verifier);

// The lifetime in seconds from a token answer's `expires_in` member (absent
// when null): an unsigned integer number, or a text of an optional "+" and
// decimal digits; anything else and 0 give 3600.
[[nodiscard]] std::uint64_t parse_expires_in(const json::Value* expires_in);

// Starts the browser on `url`: the program named by `BROWSER` when set and
// not empty (with no fallback), else /usr/bin/xdg-open. True when a process
// was started; it is not waited for.
[[nodiscard]] bool open_in_browser(const std::string& url);

// The whole flow for `mcp_url`; `workspace_slug`, when given, goes to the
// authorization page as `workspace`. Returns the session object and the
// authorization URL, or one line of text.
[[nodiscard]] std::expected<std::pair<json::Object, std::string>, std::string> browser_oauth_login(
    const std::string& mcp_url, const std::optional<std::string>& workspace_slug,
    const BrowserOAuthOptions& options = {});

// The same flow without a workspace, announcing the authorization URL on the
// notice (standard error) before the browser opens.
[[nodiscard]] std::expected<json::Object, std::string> authorize_environment_in_browser(
    const std::string& mcp_url, const BrowserOAuthOptions& options = {});

}  // namespace qm
