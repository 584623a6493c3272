// The one-time move of the single-environment layout (manifest.json and
// oauth.json directly in the state directory) into an environment profile,
// and the preparation of a profile before a switch makes it current.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The version text that manifests record in `skill_version`.
[[nodiscard]] std::string_view manifest_program_version();

// The profile that a legacy manifest URL belongs to: "production" or
// "staging" when it equals that MCP URL exactly, else "legacy".
[[nodiscard]] std::string legacy_migration_target(std::string_view legacy_url);

// Without an active pointer, copies the legacy manifest (and the legacy session
// when its `url` matches) into the target profile and writes the pointer.
// An invalid pointer adds its error line to `err` and fails. `announce` adds
// the migration detail line to `out`. Nothing changes in a dry run.
[[nodiscard]] bool migrate_legacy_state(std::string& out, std::string& err, bool announce);

// Makes profile `name` carry `mcp_url`: a matching manifest is kept and a
// session for another URL removed; otherwise any session is removed and a
// fresh "pending-oauth" manifest written. Warn lines go to `err`; the failure
// is "invalid profile" or the system's error text.
[[nodiscard]] std::expected<void, std::string> prepare_profile_manifest(std::string_view name, std::string_view mcp_url,
                                                                        const std::vector<std::string>& client_keys,
                                                                        std::string& out, std::string& err);

}  // namespace qm
