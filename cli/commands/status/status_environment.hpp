// The environment status: whether every place on this machine that names the
// service's MCP endpoint agrees with the active environment (the manifests,
// the OAuth session, each coding tool's entry and guidance block, the running
// tray, the environment attachments), and the drift check over it. Reads
// only; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm::cli {

// The members of the environment status object, in order.
inline constexpr std::string_view kEnvironmentStatusKeys[] = {"active",        "expected_url", "surfaces",
                                                              "oauth_session", "attachments",  "drift"};
// The surface members, in order.
inline constexpr std::string_view kEnvironmentSurfaceKeys[] = {"manifest", "oauth",
                                                               "claude",   "claude_guidance",
                                                               "codex",    "codex_guidance",
                                                               "grok",     "grok_guidance",
                                                               "opencode", "opencode_guidance",
                                                               "hermes",   "hermes_guidance",
                                                               "openclaw", "openclaw_guidance",
                                                               "tray"};

// The environment status object and its drift flag (equal to its `drift`).
struct EnvironmentStatus {
  json::Object object;
  bool drift = false;
};

// Collects the environment status; `now` (seconds since the epoch) decides
// whether the session has expired, the clock when absent.
[[nodiscard]] EnvironmentStatus collect_environment_status(std::optional<std::int64_t> now = std::nullopt);

// True when the status reports drift, or when an attachment's entry in one of
// its clients' configuration files no longer carries the attachment's URL.
[[nodiscard]] bool detect_config_drift(const json::Object& status);

// The URL of the `[mcp_servers.<name>]` table in TOML `text`: the first line
// of that table starting with "url", after its "=", trimmed and unquoted.
[[nodiscard]] std::string toml_table_url(std::string_view text, std::string_view name);

}  // namespace qm::cli
