// The planned actions of a setup plan and the JSON rows that `setup apply`
// reports for the tools and the actions, and the check for optional
// integrations in a client configuration.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/clients/client_setup_state.hpp"

namespace qm {

// A planned action of a setup plan.
struct SetupPlanAction {
  std::string path;
  std::string description;
  std::string action;
  std::string scope;
  std::optional<std::string> tool;
  friend bool operator==(const SetupPlanAction&, const SetupPlanAction&) = default;
};

// Whether any object anywhere in `value` has the key "linear" or "github".
[[nodiscard]] bool config_mentions_linear_or_github(const json::Value& value);

// One {"tool", "state", "changed", "credential"?} object per client, in
// order; `inspect` gives each client's surface report.
[[nodiscard]] json::Array setup_tool_results_json(std::span<const std::string> clients,
                                                  const std::function<ClientSurfaceReport(const std::string&)>& inspect,
                                                  std::string_view server_origin,
                                                  std::span<const std::string> changed_tools,
                                                  const std::map<std::string, std::string>& credential_states);

// One {"action", "scope", "tool", "path", "description"} object per action.
[[nodiscard]] json::Array setup_actions_json(std::span<const SetupPlanAction> actions);

// The next action from `cursor` on whose scope is "migration".
[[nodiscard]] std::optional<SetupPlanAction> next_migration_action(std::span<const SetupPlanAction> actions,
                                                                   std::size_t& cursor);

}  // namespace qm
