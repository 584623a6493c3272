// What one coding tool's files already hold of the product: its program or
// desktop application, the MCP entry and its URL, the managed guidance block,
// the built-in skill and a hand-made TOML entry table. Reads only.
#pragma once

#include <string>
#include <string_view>

#include "core/agents/tool_environment.hpp"
#include "core/clients/client_files.hpp"
#include "core/clients/client_setup_state.hpp"

namespace qm {

// The inspection of one tool is its surface report.
using ClientSurfaceInspection = ClientSurfaceReport;

// `text` as one line: each line trimmed, blank lines dropped, joined by "; ".
[[nodiscard]] std::string join_nonblank_lines(std::string_view text);

// Inspects the tool of `files` under `env`. Never fails: what cannot be read
// counts as absent, and a configuration that does not parse is reported.
[[nodiscard]] ClientSurfaceInspection inspect_client_surfaces(const ClientFiles& files, const ToolEnvironment& env);

// Whether the report shows any product surface (MCP entry, guidance block,
// built-in skill or hand-made TOML table).
[[nodiscard]] bool has_product_surface(const ClientSurfaceReport& report);

}  // namespace qm
