// `quillmesh logout`: ends the active environment's OAuth session, strips the
// harness credentials it gave the coding tools, and has the service revoke
// its grant family (or keeps the session as a marker for a later retry).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// "warning: {text}\n" for every entry of `warnings`, in order.
[[nodiscard]] std::string format_warning_lines(const std::vector<std::string>& warnings);

// Whether the session file at `path` belongs to `mcp_url`: its `url` is the
// URL exactly and its `issuer`, when a string, is the URL's origin (trailing
// "/" and one "/mcp" ignored).
[[nodiscard]] bool oauth_session_matches_environment(const std::string& path, std::string_view mcp_url);

// Runs `logout` with the words after it.
[[nodiscard]] CommandOutput run_logout(const std::vector<std::string_view>& args);

// The command-table handler.
[[nodiscard]] std::optional<CommandOutput> handle_logout(const CommandCall& call);

}  // namespace qm::cli
