// The digest of an uninstall plan that the user confirms: the tray shows the
// dry run's inventory with it, and the apply run must present the same value
// again, so any change of what would be removed makes the confirmation stale.
#pragma once

#include <string>
#include <vector>

#include "core/uninstall/uninstall_inventory.hpp"
#include "core/uninstall/uninstall_plan.hpp"

namespace qm {

// The four native application items the application form contributes to
// every inventory, in their fixed order.
[[nodiscard]] std::vector<InventoryItem> native_uninstall_items();

// SHA-256, as 64 lower-case hexadecimal digits, over the format number, the
// owner and its paths, the program-root digest, the client change headers,
// the state root under purge, the plan lines of every step that is not
// state-owned, the previous installation and `native_items` as compact JSON.
// File contents beyond the program-root digest are not part of it.
[[nodiscard]] std::string uninstall_plan_digest(const UninstallPlan& plan,
                                                const std::vector<InventoryItem>& native_items);

}  // namespace qm
