// The service origin whose release feeds the tray commands download: the one
// rule that tray install, tray status and the application-update check share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// First match wins: the "url" of the connection manifest, the "url" of the
// active environment's manifest (each only when it is http or https),
// QM_MCP_URL, QUILLMESH_MCP_URL, then the production MCP URL; a trailing
// "/mcp" is dropped.
[[nodiscard]] std::string resolve_release_origin();

// The tray feed base for `channel`: QM_TRAY_BASE_URL when set, else the
// origin's feed, under the "tray-latest" tag for the "prerelease" channel and
// `tag` otherwise; nothing when neither gives one.
[[nodiscard]] std::optional<std::string> tray_release_feed_base(std::string_view tag, std::string_view channel);

inline constexpr const char* kNoReleaseOriginMessage =
    "no Quillmesh MCP URL selected. Re-run the deployment installer, set QM_MCP_URL, or pass an explicit tray mirror "
    "with QM_TRAY_BASE_URL.";

}  // namespace qm
