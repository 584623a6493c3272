// Edits of an existing YAML MCP entry (Hermes): one HTTP header under the
// entry's `headers` key, and the switch between OAuth sign-in (`auth: oauth`)
// and a bearer header (no `auth` key).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clients/edit/config_plan.hpp"

namespace qm {

// Plans the set (`value`) or clear of header `header_name` in the entry
// `server_name` of the YAML file `path`. Values are written double-quoted;
// a value with a control character is refused. `secret` makes the edit
// private. Clearing an absent header plans nothing.
[[nodiscard]] ClientConfigResult<void> plan_yaml_entry_header(ConfigPlan& plan, const std::string& path,
                                                              std::string_view server_name,
                                                              std::string_view header_name,
                                                              std::optional<std::string_view> value, bool secret);

// Plans the entry's sign-in mode: `bearer_mode` removes its `auth` key,
// otherwise `auth` is set to oauth.
[[nodiscard]] ClientConfigResult<void> plan_mcp_auth_mode(ConfigPlan& plan, const std::string& path,
                                                          std::string_view server_name, bool bearer_mode);

}  // namespace qm
