// The inventory of an uninstall as the tray shows it before any change: one
// item per removable piece of the plan with a technical target and a plain
// label, the native items, and three items that are never removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/uninstall/uninstall_plan.hpp"

namespace qm {

// One inventory item; `path_key` false leaves the `path` key out, and a
// present key without a value is written as null.
struct InventoryItem {
  std::string classification;  // cli_removable, native_removable, os_owner_removable, blocked, unrelated
  std::string target;
  std::string label;
  bool path_key = true;
  std::optional<std::string> path;
  friend bool operator==(const InventoryItem&, const InventoryItem&) = default;
};

// The item as a JSON object: classification, target, label, then path.
[[nodiscard]] json::Object inventory_item_json(const InventoryItem& item);

// The plain-language label of a client-configuration change described as
// `description` at `path`.
[[nodiscard]] std::string client_change_label(const std::string& path, const std::string& description);

// The label of a step whose `what` text is `what`.
[[nodiscard]] std::string step_label(const std::string& what);

// The items of `plan` followed by `native_items` and the three unrelated items.
[[nodiscard]] std::vector<InventoryItem> build_uninstall_inventory(const UninstallPlan& plan,
                                                                   const std::vector<InventoryItem>& native_items);

}  // namespace qm
