// What a login settles before it changes anything: the MCP URL it signs in
// to (never silently another environment than the one in use), whether a
// token is accepted by the service, and which workspace it selects.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environments/workspace_entries.hpp"

namespace qm {

// The token check's failure texts.
inline constexpr std::string_view kTokenNotValid = "the token is not valid for the Quillmesh bridge";
inline constexpr std::string_view kTokenNotValidated = "could not validate the token with the Quillmesh bridge";

// The MCP URL a login is for, and whether no environment was active (the
// login then creates the environment the URL names).
struct LoginTarget {
  std::string mcp_url;
  bool no_active_environment = false;
  friend bool operator==(const LoginTarget&, const LoginTarget&) = default;
};

// The workspace a browser login selects; `by_default` when nothing asked for
// it and the first of several was taken.
struct LoginWorkspaceChoice {
  std::string slug;
  bool by_default = false;
  friend bool operator==(const LoginWorkspaceChoice&, const LoginWorkspaceChoice&) = default;
};

// How the login signs in: through the browser, or with a token variable.
enum class LoginFlow : std::uint8_t { browser, token };

// The target of a login with `requested` (absent or empty: none requested).
// A requested URL whose canonical form differs from the one in use is refused
// with a text naming both and the ways out, unless the user signed out of the
// environment in use and no other environment holds that URL: a browser login
// then makes the environment of the new URL, as a first login does.
[[nodiscard]] std::expected<LoginTarget, std::string> resolve_login_mcp_url(const std::optional<std::string>& requested,
                                                                            LoginFlow flow = LoginFlow::browser);

// Asks the service at `target` whether `token` is accepted (`server/discover`).
[[nodiscard]] std::expected<void, std::string> validate_login_token(std::string_view target, std::string_view token);

// The workspace selector already saved for `mcp_url`: the active profile
// manifest's, else the connection manifest's; empty when none.
[[nodiscard]] std::string saved_workspace_for_url(std::string_view mcp_url);

// The workspace among `entries`: the requested one (which must be there), the
// only one, the saved one, else the first by default.
[[nodiscard]] std::expected<LoginWorkspaceChoice, std::string> choose_login_workspace(
    const std::vector<WorkspaceEntry>& entries, const std::optional<std::string>& requested, std::string_view saved);

}  // namespace qm
