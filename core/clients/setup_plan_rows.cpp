// Setup plan rows.
#include "core/clients/setup_plan_rows.hpp"

#include <algorithm>

#include "core/base/fs/paths.hpp"

namespace qm {

bool config_mentions_linear_or_github(const json::Value& value) {
  if (const json::Object* o = value.if_object()) {
    for (const auto& [k, v] : *o) {
      if (k == "linear" || k == "github") return true;
      if (config_mentions_linear_or_github(v)) return true;
    }
    return false;
  }
  if (const json::Array* a = value.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const json::Value& v) { return config_mentions_linear_or_github(v); });
  }
  return false;
}

json::Array setup_tool_results_json(std::span<const std::string> clients,
                                    const std::function<ClientSurfaceReport(const std::string&)>& inspect,
                                    std::string_view server_origin, std::span<const std::string> changed_tools,
                                    const std::map<std::string, std::string>& credential_states) {
  json::Array out;
  for (const auto& client : clients) {
    json::Object row;
    row.push_back("tool", client);
    row.push_back("state", client_setup_state(inspect(client), server_origin).state);
    row.push_back("changed", std::find(changed_tools.begin(), changed_tools.end(), client) != changed_tools.end());
    if (auto it = credential_states.find(client); it != credential_states.end())
      row.push_back("credential", it->second);
    out.push_back(std::move(row));
  }
  return out;
}

json::Array setup_actions_json(std::span<const SetupPlanAction> actions) {
  json::Array out;
  for (const auto& a : actions) {
    json::Object row;
    row.push_back("action", a.action);
    row.push_back("scope", a.scope);
    row.push_back("tool", a.tool ? json::Value(*a.tool) : json::Value(nullptr));
    row.push_back("path", lossy_utf8(a.path));
    row.push_back("description", a.description);
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<SetupPlanAction> next_migration_action(std::span<const SetupPlanAction> actions, std::size_t& cursor) {
  while (cursor < actions.size()) {
    const SetupPlanAction& a = actions[cursor++];
    if (a.scope == "migration") return a;
  }
  return std::nullopt;
}

}  // namespace qm
